// Runs before the module is relocated and bound: until Bind has done both,
// nothing here may call an imported function, read an absolute address the
// linker wrote, or let GCC turn a loop into a call of the C library's memcpy,
// memset or strlen. Addresses are taken relative to the instruction, and ntdll
// is found by walking the process's module list.
// Nor may a switch become a table of absolute addresses.
#pragma GCC optimize("no-tree-loop-distribute-patterns", "no-jump-tables")

#include "platform/module_binding.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win32/windows_api.h"

// The MinGW-w64 runtime's start-up steps that a program runs before main: the
// fix-ups of data imported from DLLs, and the static constructors. Both
// remember that they ran.
extern "C" void _pei386_runtime_relocator();
extern "C" void __main();

namespace platform {
namespace {

// The loader's own functions, found in ntdll's export table: ntdll is in every
// process from its first instruction, and its exports are never forwarded.
using LdrLoadDllFunction = NTSTATUS(NTAPI*)(PWSTR searchPath, PULONG characteristics,
                                            PUNICODE_STRING name, PVOID* module);
using LdrGetProcedureAddressFunction = NTSTATUS(NTAPI*)(PVOID module, PANSI_STRING name,
                                                        ULONG ordinal, PVOID* address);
using NtProtectVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE process, PVOID* base, PSIZE_T size,
                                                        ULONG protection, PULONG previous);

struct Loader {
    LdrLoadDllFunction loadDll = nullptr;
    LdrGetProcedureAddressFunction getProcedureAddress = nullptr;
    NtProtectVirtualMemoryFunction protectMemory = nullptr;
};

enum : int { kUnbound, kBinding, kBound };
constinit std::atomic<int> bindingState{kUnbound};
// The thread that binds: a static constructor it runs may enter the interface
// again, and must go on as it would in the program's own start-up.
constinit std::atomic<const void*> bindingThread{nullptr};

// Written by the linker as an absolute address, with a base relocation: until
// the relocations are applied it holds where the image would have been.
constinit const volatile void* const volatile relocationProbe = &relocationProbe;

// A 64-bit field of the image that need not be aligned.
struct __attribute__((packed, may_alias)) Field64 {
    uint64_t value;
};
struct __attribute__((packed, may_alias)) Field32 {
    uint32_t value;
};

// The process environment block and the thread's own block, as NtCurrentTeb
// finds them (without reading through the null pointer that GCC warns of).
const PEB* CurrentPeb() {
    const PEB* peb;
    asm("movq %%gs:0x60, %0" : "=r"(peb));
    return peb;
}

const void* CurrentThreadBlock() {
    const void* teb;
    asm("movq %%gs:0x30, %0" : "=r"(teb));
    return teb;
}

// The start of this module's image (its DOS header), where the loader put it.
// The linker's symbol for it is absolute: read through a pointer it gives the
// image's preferred address, which a module mapped elsewhere is not at. Taken
// relative to the instruction, it moves with the image.
unsigned char* ThisImage() {
    unsigned char* image;
    asm("leaq __ImageBase(%%rip), %0" : "=r"(image));
    return image;
}

// Names of DLLs and of the functions they export are ASCII.
char FoldCase(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<char>(c - L'A' + 'a') : static_cast<char>(c);
}

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

size_t TextLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// True when the full path `path` names the file `file` (lower case).
bool PathEndsWith(const UNICODE_STRING& path, const char* file) {
    const size_t fileLength = TextLength(file);
    const size_t pathLength = path.Length / sizeof(wchar_t);
    if (pathLength < fileLength) return false;
    const wchar_t* tail = path.Buffer + (pathLength - fileLength);
    if (pathLength > fileLength && tail[-1] != L'\\' && tail[-1] != L'/') return false;
    for (size_t i = 0; i < fileLength; ++i) {
        if (FoldCase(tail[i]) != file[i]) return false;
    }
    return true;
}

const IMAGE_NT_HEADERS* Headers(const unsigned char* image) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
}

const IMAGE_DATA_DIRECTORY& Directory(const unsigned char* image, int entry) {
    return Headers(image)->OptionalHeader.DataDirectory[entry];
}

const unsigned char* LoadedModule(const char* file) {
    const LIST_ENTRY* head = &CurrentPeb()->Ldr->InMemoryOrderModuleList;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        const auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (PathEndsWith(entry->FullDllName, file)) {
            return static_cast<const unsigned char*>(entry->DllBase);
        }
    }
    return nullptr;
}

void* ExportedFunction(const unsigned char* image, const char* name) {
    const IMAGE_DATA_DIRECTORY& directory = Directory(image, IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (directory.VirtualAddress == 0) return nullptr;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(image + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(image + exports->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(image + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (SameText(reinterpret_cast<const char*>(image + names[i]), name)) {
            return const_cast<unsigned char*>(image + functions[ordinals[i]]);
        }
    }
    return nullptr;
}

bool FindLoader(Loader* loader) {
    const unsigned char* ntdll = LoadedModule("ntdll.dll");
    if (ntdll == nullptr) return false;
    loader->loadDll = reinterpret_cast<LdrLoadDllFunction>(ExportedFunction(ntdll, "LdrLoadDll"));
    loader->getProcedureAddress = reinterpret_cast<LdrGetProcedureAddressFunction>(
        ExportedFunction(ntdll, "LdrGetProcedureAddress"));
    loader->protectMemory = reinterpret_cast<NtProtectVirtualMemoryFunction>(
        ExportedFunction(ntdll, "NtProtectVirtualMemory"));
    return loader->loadDll != nullptr && loader->getProcedureAddress != nullptr &&
           loader->protectMemory != nullptr;
}

// The image's sections made writable while they are fixed up, and given their
// own protection back afterwards.
class WritableSections {
  public:
    WritableSections(const Loader& loader, unsigned char* image) : loader_(loader) {
        const IMAGE_NT_HEADERS* nt = Headers(image);
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections && i < kMaxSections; ++i) {
            Region& region = regions_[count_];
            region.base = image + section[i].VirtualAddress;
            region.size = section[i].Misc.VirtualSize;
            if (region.size == 0) continue;
            PVOID base = region.base;
            SIZE_T size = region.size;
            // Executable as well, since this code may sit in a section it fixes up.
            if (!NT_SUCCESS(loader_.protectMemory(ThisProcess(), &base, &size,
                                                  PAGE_EXECUTE_READWRITE, &region.previous))) {
                ok_ = false;
                break;
            }
            ++count_;
        }
    }
    ~WritableSections() {
        for (size_t i = 0; i < count_; ++i) {
            PVOID base = regions_[i].base;
            SIZE_T size = regions_[i].size;
            ULONG ignored;
            loader_.protectMemory(ThisProcess(), &base, &size, regions_[i].previous, &ignored);
        }
    }
    WritableSections(const WritableSections&) = delete;
    WritableSections& operator=(const WritableSections&) = delete;

    bool ok() const { return ok_; }

  private:
    static constexpr size_t kMaxSections = 96;  // the format allows no more
    static HANDLE ThisProcess() { return reinterpret_cast<HANDLE>(-1); }

    struct Region {
        void* base = nullptr;
        size_t size = 0;
        ULONG previous = 0;
    };

    const Loader& loader_;
    Region regions_[kMaxSections];
    size_t count_ = 0;
    bool ok_ = true;
};

// How far the image lies from where the linker placed it, as long as its
// relocations have not been applied; 0 once they have. The system relocates
// every image it maps elsewhere; Wine relocates only DLLs and the process's own
// program.
intptr_t PendingRelocation() {
    const auto written = reinterpret_cast<uintptr_t>(relocationProbe);
    const auto actual = reinterpret_cast<uintptr_t>(&relocationProbe);
    return static_cast<intptr_t>(actual - written);
}

bool ApplyRelocations(unsigned char* image, intptr_t delta) {
    const IMAGE_DATA_DIRECTORY& directory = Directory(image, IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (directory.VirtualAddress == 0) return false;  // linked to stay where it was placed
    const unsigned char* next = image + directory.VirtualAddress;
    const unsigned char* end = next + directory.Size;
    while (next + sizeof(IMAGE_BASE_RELOCATION) <= end) {
        const auto* block = reinterpret_cast<const IMAGE_BASE_RELOCATION*>(next);
        if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION)) return false;
        const auto* entries = reinterpret_cast<const WORD*>(block + 1);
        const size_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(WORD);
        unsigned char* page = image + block->VirtualAddress;
        for (size_t i = 0; i < count; ++i) {
            unsigned char* target = page + (entries[i] & 0xfff);
            const int type = entries[i] >> 12;
            if (type == IMAGE_REL_BASED_DIR64) {
                reinterpret_cast<Field64*>(target)->value += static_cast<uint64_t>(delta);
            } else if (type == IMAGE_REL_BASED_HIGHLOW) {
                reinterpret_cast<Field32*>(target)->value += static_cast<uint32_t>(delta);
            } else if (type != IMAGE_REL_BASED_ABSOLUTE) {  // ABSOLUTE: padding
                return false;
            }
        }
        next += block->SizeOfBlock;
    }
    return true;
}

// An import address table entry that still holds what the lookup table holds
// (the hint/name entry or the ordinal) was never bound.
bool Unbound(const IMAGE_THUNK_DATA* lookup, const IMAGE_THUNK_DATA* address) {
    return lookup->u1.AddressOfData != 0 && address->u1.Function == lookup->u1.AddressOfData;
}

// True when the loader left the import address table as the linker wrote it.
// The system binds an executable's imports also when it maps one as a module;
// Wine binds them only for DLLs and the process's own program.
bool ImportsUnbound(const unsigned char* image) {
    const IMAGE_DATA_DIRECTORY& directory = Directory(image, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.VirtualAddress == 0) return false;
    const auto* descriptor =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + directory.VirtualAddress);
    if (descriptor->Name == 0 || descriptor->OriginalFirstThunk == 0) return false;
    return Unbound(
        reinterpret_cast<const IMAGE_THUNK_DATA*>(image + descriptor->OriginalFirstThunk),
        reinterpret_cast<const IMAGE_THUNK_DATA*>(image + descriptor->FirstThunk));
}

bool LoadDll(const Loader& loader, const char* name, PVOID* module) {
    constexpr size_t kMaxName = MAX_PATH;  // the longest file name a DLL can have
    wchar_t wide[kMaxName];
    size_t length = 0;
    while (name[length] != '\0') {
        if (length + 1 == kMaxName) return false;
        wide[length] = static_cast<unsigned char>(name[length]);
        ++length;
    }
    wide[length] = L'\0';
    UNICODE_STRING unicode;
    unicode.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    unicode.MaximumLength = static_cast<USHORT>(unicode.Length + sizeof(wchar_t));
    unicode.Buffer = wide;
    return NT_SUCCESS(loader.loadDll(nullptr, nullptr, &unicode, module));
}

bool BindFunction(const Loader& loader, const unsigned char* image, PVOID module,
                  const IMAGE_THUNK_DATA& lookup, IMAGE_THUNK_DATA* address) {
    PVOID function = nullptr;
    NTSTATUS status;
    if (IMAGE_SNAP_BY_ORDINAL(lookup.u1.Ordinal)) {
        status = loader.getProcedureAddress(
            module, nullptr, static_cast<ULONG>(IMAGE_ORDINAL(lookup.u1.Ordinal)), &function);
    } else {
        const auto* byName =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + lookup.u1.AddressOfData);
        const char* name = reinterpret_cast<const char*>(byName->Name);
        ANSI_STRING ansi;
        ansi.Length = static_cast<USHORT>(TextLength(name));
        ansi.MaximumLength = static_cast<USHORT>(ansi.Length + 1);
        ansi.Buffer = const_cast<char*>(name);
        status = loader.getProcedureAddress(module, &ansi, 0, &function);
    }
    if (!NT_SUCCESS(status) || function == nullptr) return false;
    address->u1.Function = reinterpret_cast<ULONG_PTR>(function);
    return true;
}

bool BindImports(const Loader& loader, unsigned char* image) {
    const IMAGE_DATA_DIRECTORY& directory = Directory(image, IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (const auto* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (descriptor->OriginalFirstThunk == 0) return false;  // nothing left to bind by
        const auto* lookup =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(image + descriptor->OriginalFirstThunk);
        auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(image + descriptor->FirstThunk);
        PVOID module = nullptr;
        if (!LoadDll(loader, reinterpret_cast<const char*>(image + descriptor->Name), &module)) {
            return false;
        }
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
            if (!BindFunction(loader, image, module, *lookup, address)) return false;
        }
    }
    return true;
}

// Relocates and binds the image where the loader did not. False when it could
// not: the module cannot then run a single library call.
bool Load(unsigned char* image) {
    const intptr_t delta = PendingRelocation();
    const bool unbound = ImportsUnbound(image);
    if (delta == 0 && !unbound) return true;
    Loader loader;
    if (!FindLoader(&loader)) return false;
    WritableSections writable(loader, image);
    if (!writable.ok()) return false;
    if (delta != 0 && !ApplyRelocations(image, delta)) return false;
    return !unbound || BindImports(loader, image);
}

void Bind() {
    unsigned char* image = ThisImage();
    if (CurrentPeb()->Reserved3[1] == image) {
        return;  // the process's own program: its start-up did all of this before main
    }
    // No caller can be told, and nothing could tell it: end the process here.
    if (!Load(image)) __builtin_trap();
    _pei386_runtime_relocator();
    __main();
}

}  // namespace

void BindModule() {
    if (bindingState.load(std::memory_order_acquire) == kBound) return;
    const void* self = CurrentThreadBlock();
    int expected = kUnbound;
    if (bindingState.compare_exchange_strong(expected, kBinding, std::memory_order_acquire)) {
        bindingThread.store(self, std::memory_order_relaxed);
        Bind();
        bindingState.store(kBound, std::memory_order_release);
        return;
    }
    if (bindingThread.load(std::memory_order_relaxed) == self) return;
    // Another thread binds; it takes a moment, and nothing imported can be used
    // to sleep on before it is done.
    while (bindingState.load(std::memory_order_acquire) != kBound) {
        win32::PauseProcessor();
    }
}

}  // namespace platform
