// Cindral: uploads the crash dumps below a directory to object storage.
#include <exception>
#include <iostream>

#include "uploader/run.h"

int main(int argc, char* argv[]) {
    try {
        return cindral::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "cindral: " << e.what() << '\n';
        return 2;
    }
}
