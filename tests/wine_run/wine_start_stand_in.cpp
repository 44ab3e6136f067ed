// Stands in for a Windows program under scripts/wine-run.sh: it notes each start
// as a line in the file named first, then ends as its second argument says:
//   lost:N       the first N starts write nothing and end with status 1, as a
//                start that Wine lost does; later ones write "ran" and pass
//   fails        writes "ran and failed" and ends with status 1
//   errfails     writes "ran and failed" on standard error only, status 1
//   silent:S     writes nothing and ends with status S
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wine_start_stand_in FILE MODE\n");
        return 2;
    }
    int starts = 0;
    {
        std::ifstream in(argv[1]);
        for (std::string line; std::getline(in, line);) ++starts;
    }
    ++starts;
    std::ofstream(argv[1], std::ios::app) << "start\n";

    const std::string mode = argv[2];
    if (mode.rfind("lost:", 0) == 0) {
        if (starts <= std::atoi(mode.c_str() + 5)) return 1;
        std::printf("ran\n");
        return 0;
    }
    if (mode == "fails") {
        std::printf("ran and failed\n");
        return 1;
    }
    if (mode == "errfails") {
        std::fprintf(stderr, "ran and failed\n");
        return 1;
    }
    if (mode.rfind("silent:", 0) == 0) return std::atoi(mode.c_str() + 7);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
