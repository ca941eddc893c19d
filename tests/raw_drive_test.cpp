// Raw drives on real disk images, with the transfers this process uses: CTest runs this program
// once as it stands (io_uring where the kernel offers it) and once with DEVLINK_UMS_NO_IO_URING=1
// (the helper thread).
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "HeldFile.h"
#include "TestSupport.h"
#include "platform/RawDrive.h"

using platform::RawDrive;
using testsupport::HeldFile;
using testsupport::MsSince;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr uint64_t kImageSize = uint64_t{64} * 1024;
// Where the held file's own write lands once released; the tests read elsewhere.
constexpr uint64_t kHeldWriteOffset = kImageSize - HeldFile::kPageSize;

bool ForcedToHelperThread() {
    const char* value = std::getenv("DEVLINK_UMS_NO_IO_URING");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

class RawDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = m_dir.File("disk.img");
        WriteFile(m_image, std::string(kImageSize, 'x'));
    }

    // The image held still; null with the reason in m_why where this machine cannot.
    std::unique_ptr<HeldFile> Hold() { return HeldFile::Hold(m_image, kHeldWriteOffset, &m_why); }

    // Retries for up to two seconds, the time a released transfer needs to come back.
    template <typename Try>
    static bool Eventually(Try attempt) {
        return testsupport::Eventually(attempt, 2000);
    }

    // Disk-backed, where the held file works; /tmp may be tmpfs.
    TempDir m_dir{"/var/tmp"};
    std::string m_image;
    std::string m_why;
};

}  // namespace

TEST_F(RawDriveTest, UsesTheTransfersThisProcessChose) {
    auto drive = RawDrive::Open(m_image);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->UsedEngine(), RawDrive::ProcessEngine());
    if (ForcedToHelperThread()) {
        EXPECT_EQ(RawDrive::ProcessEngine(), RawDrive::Engine::HelperThread);
        return;
    }
    io_uring ring{};
    const bool kernelHasRings = io_uring_queue_init(2, &ring, 0) == 0;
    if (kernelHasRings) {
        io_uring_queue_exit(&ring);
    }
    EXPECT_EQ(RawDrive::ProcessEngine(),
              kernelHasRings ? RawDrive::Engine::IoUring : RawDrive::Engine::HelperThread);
}

TEST_F(RawDriveTest, WritesAndReadsAtByteOffsetsUncached) {
    auto drive = RawDrive::Open(m_image);
    ASSERT_NE(drive, nullptr);
    EXPECT_TRUE(drive->IsUncached());  // /var/tmp on this machine takes O_DIRECT
    EXPECT_FALSE(drive->ReadsFromMemory());
    uint8_t out[1536];
    for (size_t i = 0; i < sizeof out; ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_TRUE(drive->Write(out, sizeof out, 0x200, 1000).Succeeded(sizeof out));
    uint8_t in[512] = {};
    const auto r = drive->Read(in, sizeof in, 0x400, 1000);
    EXPECT_TRUE(r.Succeeded(sizeof in));
    EXPECT_EQ(std::memcmp(in, out + 0x200, sizeof in), 0);
    EXPECT_EQ(ReadFile(m_image).substr(0x200, sizeof out),
              std::string(reinterpret_cast<char*>(out), sizeof out));

    // Another process writes behind our back: the next read sees it, as a terminal's reply is.
    WriteFile(m_image, std::string(kImageSize, 'r'));
    EXPECT_TRUE(drive->Read(in, sizeof in, 0x400, 1000).Succeeded(sizeof in));
    EXPECT_EQ(in[0], 'r');
    EXPECT_EQ(in[511], 'r');
}

TEST_F(RawDriveTest, ReportsShortFailedAndOversizedTransfers) {
    auto drive = RawDrive::Open(m_image);
    ASSERT_NE(drive, nullptr);
    std::vector<uint8_t> buffer(RawDrive::kMaxTransfer + 512);
    const auto past = drive->Read(buffer.data(), 1024, kImageSize - 512, 1000);
    EXPECT_TRUE(past.completed);
    EXPECT_EQ(past.bytes, 512U);
    EXPECT_FALSE(past.Succeeded(1024));
    EXPECT_FALSE(drive->Read(buffer.data(), buffer.size(), 0, 1000).completed);
    // Uncached transfers must be sector-aligned: the kernel's refusal comes back as an error.
    const auto misaligned = drive->Read(buffer.data(), 512, 100, 1000);
    EXPECT_TRUE(misaligned.completed);
    EXPECT_EQ(misaligned.error, static_cast<uint32_t>(EINVAL));
    EXPECT_TRUE(drive->Read(buffer.data(), 512, 512, 1000).Succeeded(512));
}

// An image in memory is read on the caller's thread, with the results the engine gives elsewhere.
TEST(RawDriveInMemory, ReadsWhatIsThereWithTheEnginesResults) {
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    TempDir dir("/dev/shm");
    const std::string image = dir.File("disk.img");
    WriteFile(image, std::string(kImageSize, 'x'));
    auto drive = RawDrive::Open(image);
    ASSERT_NE(drive, nullptr);
    EXPECT_TRUE(drive->ReadsFromMemory());
    EXPECT_EQ(drive->UsedEngine(), RawDrive::ProcessEngine());

    uint8_t out[1536];
    for (size_t i = 0; i < sizeof out; ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_TRUE(drive->Write(out, sizeof out, 0x200, 1000).Succeeded(sizeof out));
    // Any offset and any buffer: memory has no sector rule.
    uint8_t in[513] = {};
    EXPECT_TRUE(drive->Read(in + 1, 512, 0x264, 1000).Succeeded(512));
    EXPECT_EQ(std::memcmp(in + 1, out + 0x64, 512), 0);

    WriteFile(image, std::string(kImageSize, 'r'));
    EXPECT_TRUE(drive->Read(in, 512, 0x400, 1000).Succeeded(512));
    EXPECT_EQ(in[0], 'r');
    EXPECT_EQ(in[511], 'r');

    std::vector<uint8_t> buffer(RawDrive::kMaxTransfer + 512);
    const auto past = drive->Read(buffer.data(), 1024, kImageSize - 512, 1000);
    EXPECT_TRUE(past.completed);
    EXPECT_EQ(past.error, 0U);
    EXPECT_EQ(past.bytes, 512U);
    EXPECT_FALSE(drive->Read(buffer.data(), buffer.size(), 0, 1000).completed);
}

TEST_F(RawDriveTest, IsExclusive) {
    auto first = RawDrive::Open(m_image);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(RawDrive::Open(m_image), nullptr);
    first.reset();
    EXPECT_NE(RawDrive::Open(m_image), nullptr);
    EXPECT_EQ(RawDrive::Open(m_dir.File("absent.img")), nullptr);
}

// The kernel cannot cancel these transfers: each fails at its limit, the drive refuses work until
// the transfer comes back, and what it brings back never reaches the caller's buffer.
TEST_F(RawDriveTest, AStuckTransferFailsOnTimeAndNeverTouchesTheCallersBufferAgain) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        auto drive = RawDrive::Open(m_image);
        ASSERT_NE(drive, nullptr);
        auto held = Hold();
        if (!held) {
            GTEST_SKIP() << m_why;
        }

        std::vector<uint8_t> callers(512, 0xEE);
        auto begin = std::chrono::steady_clock::now();
        const auto stuck = write ? drive->Write(callers.data(), 512, 0, 150)
                                 : drive->Read(callers.data(), 512, 0, 150);
        const int64_t waited = MsSince(begin);
        EXPECT_FALSE(stuck.completed);
        EXPECT_GE(waited, 145);
        EXPECT_LT(waited, 150 + testsupport::Slack(850));

        begin = std::chrono::steady_clock::now();
        uint8_t other[512] = {};
        EXPECT_FALSE(drive->Read(other, sizeof other, 512, 150).completed);
        EXPECT_FALSE(drive->Write(other, sizeof other, 512, 150).completed);
        EXPECT_LT(MsSince(begin), testsupport::Slack(100)) << "a busy drive refuses at once";

        held->Release();
        uint8_t again[512] = {};
        EXPECT_TRUE(Eventually(
            [&] { return drive->Read(again, sizeof again, 0, 1000).Succeeded(sizeof again); }));
        // The late write did reach the disk; the late read's bytes stayed with the drive.
        EXPECT_EQ(again[0], write ? 0xEE : 'x');
        EXPECT_EQ(callers, std::vector<uint8_t>(512, 0xEE));
    }
}

TEST_F(RawDriveTest, ADriveClosedDuringAStuckTransferIsLetGoWhenTheTransferEnds) {
    auto drive = RawDrive::Open(m_image);
    ASSERT_NE(drive, nullptr);
    auto held = Hold();
    if (!held) {
        GTEST_SKIP() << m_why;
    }
    uint8_t buffer[512];
    EXPECT_FALSE(drive->Read(buffer, sizeof buffer, 0, 100).completed);

    const auto begin = std::chrono::steady_clock::now();
    drive.reset();
    EXPECT_LT(MsSince(begin), testsupport::Slack(100))
        << "closing does not wait for the stuck transfer";
    EXPECT_EQ(RawDrive::Open(m_image), nullptr) << "the transfer still holds the drive";

    held->Release();
    EXPECT_TRUE(Eventually([&] { return RawDrive::Open(m_image) != nullptr; }));
}

// A FIFO blocks a read that the kernel can cancel. Positional reads refuse it, so only the ring,
// which takes it as a stream, can be tested so.
TEST_F(RawDriveTest, ACancelledReadTakesNothingAfterItsLimit) {
    if (RawDrive::ProcessEngine() != RawDrive::Engine::IoUring) {
        GTEST_SKIP() << "the helper thread's pread refuses a FIFO";
    }
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto drive = RawDrive::Open(fifo);
    ASSERT_NE(drive, nullptr);
    uint8_t buffer[512];
    const auto begin = std::chrono::steady_clock::now();
    const auto r = drive->Read(buffer, sizeof buffer, 0, 100);
    const int64_t waited = MsSince(begin);
    EXPECT_FALSE(r.completed);
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, 100 + testsupport::Slack(500));

    // Had the read stayed queued, it would take these bytes.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string bytes(512, 'f');
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), 512);
    close(writer);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_TRUE(drive->Read(buffer, sizeof buffer, 0, 1000).Succeeded(sizeof buffer));
    EXPECT_EQ(buffer[0], 'f');
    EXPECT_EQ(buffer[511], 'f');
}
