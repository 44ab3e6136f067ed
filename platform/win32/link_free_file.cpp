#include "platform/link_free_file.h"

#include <utility>

#include "platform/win32/file_handle.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

using win32::HandleOf;
using win32::OwnFile;

// The deletion that takes the name at once (Windows 10 and later). The system's
// headers declare these only for later targets than the one built for; the
// values are the system's.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
    DWORD flags;
};

std::string Reason(const std::string& what) {
    return what + ": " + win32::LastError().message();
}

// The working directory's path in the form that the system takes as it stands:
// "\\?\" turns off the rewriting of names (trailing dots and spaces dropped,
// device names such as NUL), so a name reaches the file of that name.
std::wstring VerbatimWorkingDirectory() {
    std::wstring base = std::filesystem::current_path().wstring();
    if (base.rfind(L"\\\\?\\", 0) == 0) return base;
    if (base.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + base.substr(2);
    return L"\\\\?\\" + base;
}

// What the handle's file is now, and whether it is a reparse point.
bool Examine(HANDLE handle, FileStamp& stamp, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    attributes = info.dwFileAttributes;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    stamp.written = basic.LastWriteTime.QuadPart;
    stamp.changed = basic.ChangeTime.QuadPart;
    return true;
}

// Opens the name itself, a reparse point as such, with the access asked for and
// sharing everything, so that this open takes nothing from anyone.
NativeFile OpenName(const std::wstring& path, DWORD access) {
    return OwnFile(::CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::optional<LinkFreeFile> LinkFreeFile::Open(const std::filesystem::path& relative,
                                               std::string& why) {
    std::vector<std::wstring> steps;
    for (const std::filesystem::path& step : relative) steps.push_back(step.wstring());
    bool below = !relative.has_root_path() && !steps.empty();
    for (const std::wstring& step : steps) {
        // A colon names a stream of a file, or a drive: neither is a file of the
        // directory.
        below = below && !step.empty() && step != L"." && step != L".." &&
                step.find(L':') == std::wstring::npos;
    }
    if (!below) {
        why = "it is not below the working directory";
        return std::nullopt;
    }
    std::wstring path;
    try {
        path = VerbatimWorkingDirectory();
    } catch (const std::filesystem::filesystem_error& e) {
        why = "cannot find the working directory: " + e.code().message();
        return std::nullopt;
    }
    // Each directory on the way is held open without letting anyone delete or
    // rename it, so it stays the one examined for as long as the file is held.
    std::vector<NativeFile> directories;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        path += L'\\';
        path += steps[i];
        const std::string shown = std::filesystem::path(steps[i]).string();
        NativeFile directory = OwnFile(::CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!directory) {
            why = Reason("cannot open its directory " + shown);
            return std::nullopt;
        }
        FileStamp unused;
        DWORD attributes = 0;
        if (!Examine(HandleOf(directory), unused, attributes)) {
            why = Reason("cannot examine its directory " + shown);
            return std::nullopt;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            why = "its directory " + shown + " is a link or no directory";
            return std::nullopt;
        }
        directories.push_back(std::move(directory));
    }
    path += L'\\';
    path += steps.back();
    // Opening a name, unlike on POSIX, has no effect of its own: the open comes
    // first, and what was opened is examined.
    NativeFile file = OpenName(path, GENERIC_READ);
    if (!file) {
        why = Reason("cannot open it");
        return std::nullopt;
    }
    FileStamp stamp;
    DWORD attributes = 0;
    if (!Examine(HandleOf(file), stamp, attributes)) {
        why = Reason("cannot examine it");
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = "it is a link";
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(HandleOf(file)) != FILE_TYPE_DISK) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    return LinkFreeFile(std::move(directories), path, RegularFile(std::move(file), stamp.size),
                        stamp);
}

bool LinkFreeFile::Unchanged() const {
    FileStamp now;
    DWORD attributes = 0;
    if (!Examine(HandleOf(file_.file_), now, attributes) || now != stamp_) {
        return false;
    }
    const NativeFile named = OpenName(name_.wstring(), FILE_READ_ATTRIBUTES);
    FileStamp there;
    return named && Examine(HandleOf(named), there, attributes) && there == stamp_;
}

LinkFreeFile::Removal LinkFreeFile::Remove(std::string& why) const {
    if (!Unchanged()) return Removal::kChanged;
    // Deleted through a handle of its own, once that handle is known to be the
    // file that was opened: whatever the name comes to name meanwhile is safe.
    const NativeFile named = OpenName(name_.wstring(), DELETE | FILE_READ_ATTRIBUTES);
    if (!named) {
        why = win32::LastError().message();
        return Removal::kFailed;
    }
    FileStamp there;
    DWORD attributes = 0;
    if (!Examine(HandleOf(named), there, attributes) || there != stamp_) return Removal::kChanged;
    // The name goes at once, although the file is still open here; where the
    // system cannot do that, it goes when the last handle on the file closes.
    DispositionEx at{kDispositionDelete | kDispositionPosixSemantics};
    if (::SetFileInformationByHandle(HandleOf(named), kFileDispositionInfoEx, &at, sizeof at)) {
        return Removal::kRemoved;
    }
    FILE_DISPOSITION_INFO onClose{TRUE};
    if (!::SetFileInformationByHandle(HandleOf(named), FileDispositionInfo, &onClose,
                                      sizeof onClose)) {
        why = win32::LastError().message();
        return Removal::kFailed;
    }
    return Removal::kRemoved;
}

}  // namespace platform
