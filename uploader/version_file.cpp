#include "uploader/version_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "uploader/sign_file_decoder.h"

namespace cindral {
namespace {

// Reads at most maxBytes from the start of the file; a file that cannot be opened
// reads as empty. So does anything but a regular file: a FIFO or a terminal at the
// version path would hold the run until someone wrote to it.
std::string ReadHead(const std::string& path, std::size_t maxBytes) {
    std::string content;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return content;
    }
    std::ifstream in(path);
    if (!in) {
        return content;
    }
    content.resize(maxBytes);
    in.read(content.data(), static_cast<std::streamsize>(maxBytes));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

std::string ReadAttribute(const std::string& path, std::int32_t decode,
                          std::string_view attribute) {
    std::string content = ReadHead(path, kMaxVersionFileBytes + 1);
    if (content.size() > kMaxVersionFileBytes) {
        std::cerr << "cindral: version file " << path << " is larger than " << kMaxVersionFileBytes
                  << " bytes; only its beginning is read\n";
        content.resize(kMaxVersionFileBytes);
    }
    std::string text;
    if (decode != 0) {
        const SignFileDecoder decoder;
        decoder.Decode(content, text);
    } else {
        text = std::move(content);
    }
    const std::size_t found = text.find(attribute);
    if (found == std::string::npos) {
        return {};
    }
    const std::size_t start = found + attribute.size() + 1;  // skips the opening quote
    if (start >= text.size()) {
        return {};
    }
    const std::size_t end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Position of the first c after position from (exclusive); npos stays npos.
std::size_t FindAfter(const std::string& text, char c, std::size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(c, from + 1);
}

}  // namespace

std::string ReadVersionTime(std::string path, std::int32_t decode) {
    return ReadAttribute(path, decode, kTimeAttribute);
}

std::string ReadVersionNumber(const std::string& path, std::int32_t decode) {
    return ReadAttribute(path, decode, kVersionAttribute);
}

VersionInfo ParseVersionJson(const std::string& versionPath) {
    const std::string json = ReadHead(versionPath, kJsonReadBytes);
    VersionInfo info;
    const std::size_t c1 = json.find(':');
    const std::size_t c2 = FindAfter(json, ':', c1);
    const std::size_t q1 = FindAfter(json, '"', c2);
    const std::size_t q2 = FindAfter(json, '"', q1);
    if (q2 != std::string::npos) {
        info.version = json.substr(q1 + 1, q2 - q1 - 1);
    }
    const std::size_t c3 = FindAfter(json, ':', q2);
    const std::size_t c4 = FindAfter(json, ':', c3);
    const std::size_t brace = FindAfter(json, '}', c4);
    // The one character after the fourth colon is a separator and is skipped,
    // whatever it is; a brace right after the colon leaves nothing.
    if (brace != std::string::npos && c4 + 2 <= brace) {
        std::string time = json.substr(c4 + 2, brace - c4 - 2);
        std::erase_if(time, [](char c) { return c == '\n' || c == ' '; });
        info.time = std::move(time);
    }
    return info;
}

VersionInfo LoadVersionInfo(const std::string& versionPath) {
    if (versionPath.find(".json") != std::string::npos) {
        return ParseVersionJson(versionPath);
    }
    const bool plain = ReadHead(versionPath, kXmlDeclaration.size()) == kXmlDeclaration;
    const std::int32_t decode = plain ? 0 : 1;
    std::cout << (plain ? "This is no decrypt mode" : "This is decrypt mode") << std::endl;
    VersionInfo info;
    info.time = ReadVersionTime(versionPath, decode);
    info.version = ReadVersionNumber(versionPath, decode);
    return info;
}

}  // namespace cindral
