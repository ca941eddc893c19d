// A disk image that stops answering, as a USB disk can: its uncached reads and writes block in the
// kernel until the test lets go.
//
// A writer thread writes into the file from a page that nobody has filled yet. The file system
// takes the file's inode lock for the write, then the copy from that page faults, and the fault
// waits in userfaultfd, with the lock held. Uncached transfers (O_DIRECT on ext4, xfs and the
// like) take the same lock first, so they wait too, in a sleep that no cancellation ends: the
// case where the kernel keeps a transfer's buffer past its time limit. Release() fills the page;
// the write ends and the waiting transfers go on.
//
// Userfaultfd must be allowed to catch faults of the kernel's own copies: root, CAP_SYS_PTRACE,
// vm.unprivileged_userfaultfd=1 or access to /dev/userfaultfd. The file must not be on tmpfs,
// whose reads take no such lock.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class HeldFile {
public:
    static constexpr size_t kPageSize = 4096;

    // Holds `path`, with the writer's page going to byte `offset` once released. Null, with the
    // reason in *why, where the file cannot be held this way.
    static std::unique_ptr<HeldFile> Hold(const std::string& path, uint64_t offset,
                                          std::string* why) {
        struct statfs fs {};
        if (statfs(path.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) {
            *why = "the file is on tmpfs (or gone), whose reads take no inode lock";
            return nullptr;
        }
        std::unique_ptr<HeldFile> held(new HeldFile());
        held->m_uffd = OpenUserfaultfd();
        if (held->m_uffd < 0) {
            *why = "userfaultfd may not catch the kernel's faults for this user";
            return nullptr;
        }
        uffdio_api api{};
        api.api = UFFD_API;
        void* page =
            mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            held->m_page = page;  // unmapped by the destructor on every way out
        }
        if (ioctl(held->m_uffd, UFFDIO_API, &api) != 0 || page == MAP_FAILED) {
            *why = "userfaultfd or mmap refused";
            return nullptr;
        }
        uffdio_register reg{};
        reg.range.start = reinterpret_cast<uintptr_t>(page);
        reg.range.len = kPageSize;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        held->m_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (ioctl(held->m_uffd, UFFDIO_REGISTER, &reg) != 0 || held->m_fd < 0) {
            *why = "cannot register the page or open the file";
            return nullptr;
        }
        HeldFile* h = held.get();
        held->m_writer = std::thread([h, offset] {
            (void)!pwrite(h->m_fd, h->m_page, kPageSize, static_cast<off_t>(offset));
        });
        // The fault arrives while the write holds the lock.
        pollfd p{held->m_uffd, POLLIN, 0};
        uffd_msg msg{};
        if (poll(&p, 1, 5000) != 1 || read(held->m_uffd, &msg, sizeof msg) != sizeof msg ||
            msg.event != UFFD_EVENT_PAGEFAULT) {
            *why = "the writer did not stop in its fault";
            return nullptr;
        }
        return held;
    }

    ~HeldFile() {
        Release();
        if (m_fd >= 0) {
            close(m_fd);
        }
        if (m_page != nullptr) {
            munmap(m_page, kPageSize);
        }
        if (m_uffd >= 0) {
            close(m_uffd);
        }
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Lets the write, and every transfer waiting behind it, go on.
    void Release() {
        if (m_writer.joinable()) {
            uffdio_zeropage zero{};
            zero.range.start = reinterpret_cast<uintptr_t>(m_page);
            zero.range.len = kPageSize;
            ioctl(m_uffd, UFFDIO_ZEROPAGE, &zero);
            m_writer.join();
        }
    }

private:
    HeldFile() = default;

    static int OpenUserfaultfd() {
        const int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (fd >= 0) {
            return fd;
        }
        const int dev = open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
        if (dev < 0) {
            return -1;
        }
        const int viaDevice = ioctl(dev, USERFAULTFD_IOC_NEW, O_CLOEXEC | O_NONBLOCK);
        close(dev);
        return viaDevice;
    }

    int m_uffd = -1;
    int m_fd = -1;
    void* m_page = nullptr;
    std::thread m_writer;
};

}  // namespace testsupport
