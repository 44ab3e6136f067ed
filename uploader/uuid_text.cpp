/*
 * Makes a random UUID with boost's generator and returns its text form in upper case.
 */
#include "uploader/uuid_text.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>

namespace cindral {

std::string NewUuidText() {
    boost::uuids::random_generator generator;
    std::string text = boost::uuids::to_string(generator());
    // Digits and hyphens pass through unchanged, and only the letters are raised.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace cindral
