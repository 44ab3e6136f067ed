// The participant table: private copies of IdentificationItems, keyed and ordered
// by id. It takes no lock; its owner's tableMutex guards every call.
#include <cstdlib>
#include <cstring>

#include "platform/module_binding.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

namespace {

std::shared_ptr<IdentificationItem> CopyItem(const IdentificationItem& item) {
    auto copy = std::make_shared<IdentificationItem>();
    std::memcpy(copy.get(), &item, sizeof(IdentificationItem));
    TerminateItemText(copy.get());
    return copy;
}

}  // namespace

IdentificationMemory::IdentificationMemory() {
    // A program that links against the interface may enter here first.
    platform::BindModule();
}

IdentificationMemory::IdentificationMemory(const IdentificationMemory& other)
    : maxCount(other.maxCount), count(other.count) {
    for (const auto& [key, item] : other.items) items.emplace(key, CopyItem(*item));
}

IdentificationMemory& IdentificationMemory::operator=(const IdentificationMemory& other) {
    if (this == &other) return *this;
    std::map<std::string, std::shared_ptr<IdentificationItem>> copied;
    for (const auto& [key, item] : other.items) copied.emplace(key, CopyItem(*item));
    items = std::move(copied);
    maxCount = other.maxCount;
    count = other.count;
    return *this;
}

void IdentificationMemory::Clear() {
    items.clear();
    count = 0;
}

void IdentificationMemory::ParseClientList(const char* data, int len) {
    Clear();
    if (data == nullptr || len < 4) return;
    uint32_t announced = 0;
    std::memcpy(&announced, data, sizeof(announced));
    count = static_cast<int>(announced);
    if (len < static_cast<int>(sizeof(ClientListData))) return;
    uint32_t itemSize = 0;
    std::memcpy(&itemSize, data + 4, sizeof(itemSize));
    if (itemSize == 0) {
        // Entries of no bytes would make a count of billions loop for nothing.
        WriteLog("ParseClientList the item size is 0 ,no entry read\n");
        return;
    }
    const uint64_t available = static_cast<uint64_t>(len);
    const uint64_t copyLen = itemSize < kItemSize ? itemSize : kItemSize;
    for (uint64_t index = 0; index < announced; ++index) {
        const uint64_t offset = sizeof(ClientListData) + index * itemSize;
        // An entry that does not lie wholly inside the payload ends the parse, so
        // the loop never runs longer than the payload has entries.
        if (offset + itemSize > available) break;
        IdentificationItem item{};
        std::memcpy(&item, data + offset, copyLen);
        TerminateItemText(&item);
        items.insert_or_assign(std::string(item.id), CopyItem(item));
    }
}

bool IdentificationMemory::BuildClientList(char** buffer, int* length) const {
    const size_t size = sizeof(ClientListData) + items.size() * sizeof(IdentificationItem);
    char* list = static_cast<char*>(std::calloc(1, size));
    if (list == nullptr) {
        *buffer = nullptr;
        *length = 0;
        return false;
    }
    const ClientListData header{static_cast<uint32_t>(items.size()), kItemSize};
    std::memcpy(list, &header, sizeof(header));
    char* out = list + sizeof(header);
    for (const auto& entry : items) {
        std::memcpy(out, entry.second.get(), sizeof(IdentificationItem));
        out += sizeof(IdentificationItem);
    }
    *buffer = list;
    *length = static_cast<int>(size);
    return true;
}

IdentificationItem* IdentificationMemory::FindById(const char* id) {
    if (id == nullptr) return nullptr;
    // Keys have at most 31 characters; a longer id is in no table.
    const size_t length = strnlen(id, kIdSize);
    if (length >= kIdSize) return nullptr;
    auto found = items.find(std::string(id, length));
    return found == items.end() ? nullptr : found->second.get();
}

IdentificationItem* IdentificationMemory::FindByPid(uint32_t pid) {
    return ShareByPid(pid).get();
}

std::shared_ptr<IdentificationItem> IdentificationMemory::ShareByPid(uint32_t pid) {
    for (const auto& entry : items) {
        if (entry.second->pid == pid) return entry.second;
    }
    return nullptr;
}

void IdentificationMemory::AddOneIdentification(const IdentificationItem* item) {
    if (item == nullptr) return;
    auto copy = CopyItem(*item);
    std::string key(copy->id);
    if (items.count(key) != 0) {
        WriteLog("AddOneIdentification  ....%s exisit", copy->id);
        return;
    }
    WriteLog("AddOneIdentification  ....%s \n", copy->id);
    items.emplace(std::move(key), std::move(copy));
}

void IdentificationMemory::DelOneIdentification(const char* id) {
    if (id == nullptr) return;
    const size_t length = strnlen(id, kIdSize);
    if (length >= kIdSize) return;
    auto found = items.find(std::string(id, length));
    if (found == items.end()) return;
    // An entry handed out by a lookup goes when its holder lets go of it.
    items.erase(found);
}

bool IdentificationMemory::GetEarliestClient(char* out32) const {
    int64_t bestTime = 0;
    char bestId[kIdSize] = {};
    for (const auto& entry : items) {
        const IdentificationItem& item = *entry.second;
        if (bestTime == 0) {
            bestTime = item.registerTime;
            std::memcpy(bestId, item.id, kIdSize);
        }
        if (item.registerTime < bestTime) {
            bestTime = item.registerTime;
            std::memcpy(bestId, item.id, kIdSize);
        }
    }
    std::memcpy(out32, bestId, kIdSize);
    return true;
}

}  // namespace processCom
