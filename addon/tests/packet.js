'use strict';
// A packet-shaped text of at least 22 bytes (the shortest text the addon queues) that tells who
// sent it and its number; the same in the tests, their Node peers and the worker threads of those.

function packet(sender, n) {
    return `1111 44332211 ${n} 0 65535 ${sender.length + 8} ${sender}-${String(n).padStart(6, '0')}`;
}

module.exports = {packet};
