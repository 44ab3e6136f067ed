// The scrambled form of the version file: the plain text XORed with one key byte,
// followed by the scrambled sign name as a trailer that marks the form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cindral {

// Shared with whatever writes scrambled version files; changing it makes every
// existing scrambled file unreadable.
inline constexpr unsigned char kScrambleKeyByte = 0x5A;

// The sign name whose scrambled bytes end a scrambled version file.
inline constexpr const char* kSignName = "morva_sign_by_kt";
inline constexpr std::int32_t kSignNameLength = 16;

// Lives for one attribute read: built, used for one Decode, destroyed.
// Not copyable; nothing is shared between threads.
class SignFileDecoder {
  public:
    SignFileDecoder();
    SignFileDecoder(const SignFileDecoder&) = delete;
    SignFileDecoder& operator=(const SignFileDecoder&) = delete;

    // Leaves the unscrambled text in output. A trailing sign trailer is dropped;
    // content without it is unscrambled whole after a console note, since older
    // writers did not always append the trailer.
    void Decode(std::string& content, std::string& output) const;

    // XORs every byte with the key byte, except a byte equal to the key byte,
    // which stays. The output therefore never holds a zero byte, and the routine
    // both scrambles and unscrambles. A length of -1 means "up to the first zero
    // byte"; other negative lengths change nothing.
    static void Scramble(char* buffer, std::int32_t length);

    // True when the last suffixLength bytes of data equal suffix. An empty suffix
    // always matches; data shorter than the suffix never does.
    static bool EndsWith(const char* data, std::int32_t dataLength, const char* suffix,
                         std::int32_t suffixLength);

  private:
    std::unique_ptr<char[]> signName_;
    std::int32_t signNameLength_;
    std::unique_ptr<char[]> signTrailer_;
    std::int32_t signTrailerLength_;
};

}  // namespace cindral
