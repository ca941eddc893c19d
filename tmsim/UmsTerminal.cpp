#include "UmsTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "RequestHeader.h"
#include "Worker.h"

namespace tmsim {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kBlock = 1536;
constexpr size_t kChunk = 1024;
constexpr int kTickMs = 1;

bool WriteAll(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

bool UmsTerminal::CreateImage(const std::string& path, uint64_t size, const char* signature) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && size >= kSignatureOffset + kSector) {
        uint8_t sector[kSector] = {};
        std::copy_n(signature, std::min<size_t>(std::strlen(signature), 5), sector);
        ok = WriteAll(fd, sector, sizeof sector, kSignatureOffset);
    }
    return (close(fd) == 0) && ok;
}

UmsTerminal::UmsTerminal(TerminalState& state) : m_state(state) {}

UmsTerminal::~UmsTerminal() {
    Stop();
}

bool UmsTerminal::Start(const std::string& imagePath) {
    m_fd = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        return false;
    }
    m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify >= 0 && inotify_add_watch(m_inotify, imagePath.c_str(), IN_MODIFY) < 0) {
        CloseFd(m_inotify);
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stop = false;
    // A request written before we started is answered too; once this first look is done, a
    // request the host writes is a new one.
    ServeOnce(true);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void UmsTerminal::Stop() {
    StopWorker(m_thread, m_stop, m_wake);
    for (int* fd : {&m_fd, &m_inotify, &m_wake}) {
        CloseFd(*fd);
    }
}

void UmsTerminal::Run() {
    while (!m_stop) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_inotify, POLLIN, 0}};
        const int nfds = m_inotify >= 0 ? 2 : 1;
        const int rc = poll(fds, nfds, kTickMs);
        if (m_stop) {
            break;
        }
        bool written = false;
        if (rc > 0 && m_inotify >= 0 && (fds[1].revents & POLLIN) != 0) {
            char events[4096];
            while (read(m_inotify, events, sizeof events) > 0) {
            }
            written = true;
        }
        ServeOnce(written);
    }
}

void UmsTerminal::ServeOnce(bool written) {
    static_assert(kBlock == kRequestBlock);
    m_writeUnseen = m_writeUnseen || written;
    uint8_t block[kBlock];
    if (pread(m_fd, block, sizeof block, static_cast<off_t>(kCommandOffset)) !=
        static_cast<ssize_t>(sizeof block)) {
        return;
    }
    if (block[0] != 0x55 || block[1] != 0xAA) {
        // No request: our own reply, or nothing yet. An event is seen only after its write's data,
        // so the writes it reports (our reply's among them) held no request.
        m_writeUnseen = false;
        m_servedBeforeItsEvent = false;
        return;
    }
    // A request still being written shows its new header over the old data; the next tick sees
    // it whole.
    uint8_t again[kBlock];
    if (pread(m_fd, again, sizeof again, static_cast<off_t>(kCommandOffset)) !=
            static_cast<ssize_t>(sizeof again) ||
        std::memcmp(block, again, sizeof block) != 0) {
        return;
    }
    const bool sameAsLast =
        m_haveLastRequest && std::memcmp(block, m_lastRequest.data(), sizeof block) == 0;
    // Without a write event (a loop device raises none) only a changed sector is a new request.
    if (!m_writeUnseen && sameAsLast) {
        return;
    }
    // The event of a write comes after its data: a request taken on a tick before its event
    // showed up owns the next event, which is no new request when the sector is unchanged.
    if (m_writeUnseen && sameAsLast && m_servedBeforeItsEvent) {
        m_writeUnseen = false;
        m_servedBeforeItsEvent = false;
        return;
    }
    m_servedBeforeItsEvent = !m_writeUnseen && m_inotify >= 0;
    m_writeUnseen = false;
    std::memcpy(m_lastRequest.data(), block, sizeof block);
    m_haveLastRequest = true;
    Request request;
    ReadRequestHeader(block, request);
    // A chunk length says "transfer"; the command says which way.
    std::vector<uint8_t> data;
    if (request.chunkLength == 0) {
        request.kind = Request::Kind::Command;
    } else if (m_state.IsWriteCommand(request.command)) {
        request.kind = Request::Kind::Write;
        data.assign(block + kSector,
                    block + kSector + std::min<size_t>(request.chunkLength, kChunk));
    } else {
        request.kind = Request::Kind::Read;
    }
    const Faults faults = m_state.GetFaults();
    const Reply reply = m_state.Handle(request, data);
    if (!reply.send) {
        return;
    }
    if (faults.replyDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.replyDelayMs));
    }
    uint8_t out[kBlock] = {};
    out[0] = 0xAA;
    out[1] = faults.replyWithout55 ? 0x00 : 0x55;
    out[2] = request.deviceId;
    out[3] = reply.status;
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(reply.value >> (8 * i));
    }
    const size_t size = request.kind == Request::Kind::Read ? kBlock : kSector;
    if (request.kind == Request::Kind::Read) {
        std::memcpy(out + kSector, data.data(), std::min(data.size(), kChunk));
    }
    // Body first, the 0xAA that tells the host "answered" last.
    if (WriteAll(m_fd, out + 1, size - 1, kCommandOffset + 1) &&
        WriteAll(m_fd, out, 1, kCommandOffset)) {
        ++m_answered;
    }
}

}  // namespace tmsim
