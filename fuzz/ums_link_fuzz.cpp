// CUmsLink's reply handling: reply blocks in the command sector of the terminal's USB disk.
//
// The disk is a disk image named by DEVLINK_UMS_DRIVES. A stand-in terminal watches the image and
// answers each request block the link writes with the next reply of the input, body first and
// its first byte last, as a terminal does. When the replies run out it answers AA 00, which the
// link refuses at once. A reply whose first byte is not 0xAA keeps the link polling until its
// poll count runs out, so the count is small.
//
// Input: the operation (send a command, read data, write data), device ID, command, length (0 to
// 4095), then up to 8 replies of at most 1536 bytes, each with a two-byte length.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "StoppableThread.h"
#include "UmsTerminal.h"
#include "ums/UmsLink.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxReplies = 8;
constexpr uint32_t kPolls = 8;
constexpr uint32_t kBlock = CUmsLink::kBlockSize;
constexpr off_t kCommandOffset = CUmsLink::kCommandOffset;

enum class Operation { Command, Read, Write };

// Answers request blocks until stopped.
class Terminal {
public:
    Terminal(const std::string& image, std::deque<Bytes> replies)
        : m_replies(std::move(replies)),
          m_fd(open(image.c_str(), O_RDWR | O_CLOEXEC)),
          m_watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (m_fd < 0 || m_watch < 0 || inotify_add_watch(m_watch, image.c_str(), IN_MODIFY) < 0) {
            fuzz::Fail("cannot watch the disk image");
        }
        m_answering.Start([this] { Run(); });
    }
    ~Terminal() {
        m_answering.Stop();
        close(m_fd);
        close(m_watch);
    }

private:
    void Run() {
        Bytes last;
        for (;;) {
            pollfd fds[2] = {{m_watch, POLLIN, 0}, {m_answering.StopFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            char events[4096];
            while (read(m_watch, events, sizeof events) > 0) {
            }
            Bytes block(kBlock);
            if (pread(m_fd, block.data(), block.size(), kCommandOffset) != kBlock) {
                continue;
            }
            // Our own reply shows up as a change too.
            if (block == last || block[0] != 0x55 || block[1] != 0xAA) {
                continue;
            }
            Bytes reply{0xAA, 0x00};
            if (!m_replies.empty()) {
                reply = std::move(m_replies.front());
                m_replies.pop_front();
            }
            reply.resize(kBlock);
            if (pwrite(m_fd, reply.data() + 1, kBlock - 1, kCommandOffset + 1) != kBlock - 1 ||
                pwrite(m_fd, reply.data(), 1, kCommandOffset) != 1) {
                fuzz::Fail("cannot write a reply");
            }
            last = std::move(reply);
        }
    }

    std::deque<Bytes> m_replies;
    int m_fd;
    int m_watch;
    testsupport::StoppableThread m_answering;
};

// The image and the link stay for the whole process; the link holds the drive open.
struct Setup {
    Setup() : image(fuzz::ScratchDir().File("terminal.img")) {
        if (!tmsim::UmsTerminal::CreateImage(image)) {
            fuzz::Fail("cannot create a disk image");
        }
        const testsupport::ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
        if (link.Open() == 0) {
            fuzz::Fail("the link does not open the disk image");
        }
    }

    std::string image;
    CUmsLink link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    fuzz::Input in(data, size);
    const auto operation = static_cast<Operation>(in.Byte() % 3);
    const uint8_t deviceId = in.Byte();
    const uint8_t command = in.Byte();
    const uint32_t length = in.Le16() % 4096;
    std::deque<Bytes> replies;
    while (!in.Empty() && replies.size() < kMaxReplies) {
        Bytes reply = in.Piece16();
        reply.resize(std::min<size_t>(reply.size(), kBlock));
        replies.push_back(std::move(reply));
    }

    const Terminal terminal(setup.image, std::move(replies));
    uint16_t status = 0;
    uint32_t value = 0;
    std::vector<uint8_t> buffer(length);
    switch (operation) {
        case Operation::Command:
            setup.link.SendCommand(deviceId, command, 0, &status, &value, kPolls);
            break;
        case Operation::Read:
            setup.link.ReadData(buffer.data(), length, deviceId, command, 0, &status, &value,
                                kPolls, nullptr);
            break;
        case Operation::Write:
            setup.link.WriteData(buffer.data(), length, deviceId, command, 0, &status, &value,
                                 kPolls, nullptr);
            break;
    }
    return 0;
}
