// What in this process keeps links to mailboxes open (mailbox_link.h) is told
// when a mailbox of this process stops being served, and closes its links to it
// at once:
// a participant that leaves while its process goes on (or a router that stops)
// leaves no object behind for others' links to hold, and can come back under the
// same name straight away. Links to mailboxes of other processes go by their own
// signs (a process that ends, a reader that has gone).
//
// Threads: ReaderStopped is called by a mailbox's reader on its way out; the
// keepers' functions run on that thread, with no lock of the caller's held.
#pragma once

#include <functional>
#include <string>

namespace processCom {

// Registered from construction to destruction. A keeper that is a member of
// the object whose links it gives up is declared last, so that it is in place
// only while the rest of the object is.
class LinkKeeper {
  public:
    using CloseLinksTo = std::function<void(const std::string& lockName)>;

    explicit LinkKeeper(CloseLinksTo closeLinksTo);
    ~LinkKeeper();
    LinkKeeper(const LinkKeeper&) = delete;
    LinkKeeper& operator=(const LinkKeeper&) = delete;

  private:
    friend void ReaderStopped(const std::string& lockName);
    CloseLinksTo closeLinksTo;
};

// The mailbox whose lock is `lockName` is no longer served by a reader of this
// process: every keeper closes its links to it.
void ReaderStopped(const std::string& lockName);

}  // namespace processCom
