// CUmsLink against the simulated terminal on real disk images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "RequestChecks.h"
#include "TestSupport.h"
#include "ums/UmsLink.h"

using testsupport::ExpectCommand;
using testsupport::TempDir;
using testsupport::UmsSim;
using Kind = tmsim::Request::Kind;

namespace {

constexpr uint32_t kPolls = 2000;

class ProgressLog : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        EXPECT_EQ(message, WM_DX_PROGRESS);
        EXPECT_EQ(lParam, 0);
        values.push_back(static_cast<int>(wParam));
    }
    std::vector<int> values;
};

std::vector<uint8_t> DrivePattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return bytes;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The seconds that a command to a terminal that never answers takes to fail over `polls` polls.
double SilentCommandSeconds(UmsSim& sim, CUmsLink& link, uint32_t polls) {
    sim.State().SetFaults(testsupport::Fault([](auto& f) { f.noReply = true; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(link.SendCommand(1, 129, 0, nullptr, nullptr, polls), 0);
    return Seconds(std::chrono::steady_clock::now() - begin);
}

class UmsLinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_link.Open(), 1); }
    void TearDown() override { m_link.Close(); }

    UmsSim m_sim;
    CUmsLink m_link;
};

}  // namespace

TEST(UmsLinkOpen, FindsTheDriveWithTheSignatureAmongDrivesOneToTen) {
    UmsSim sim;
    TempDir dir;
    // Each other drive differs from "FPxxx" in one of its five bytes, or is missing.
    const char* near[] = {"GPxxx", "FQxxx", "FPyxx", "FPxyx", "FPxxy"};
    std::string list;
    for (size_t i = 0; i < std::size(near); ++i) {
        const std::string image = dir.File("near" + std::to_string(i) + ".img");
        ASSERT_TRUE(
            tmsim::UmsTerminal::CreateImage(image, tmsim::UmsTerminal::kDefaultImageSize, near[i]));
        list += image + ":";
    }
    list += dir.File("missing.img") + ":";
    const std::string shortImage = dir.File("short.img");
    ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(shortImage, 0x100100));
    list += shortImage + ":";

    sim.SetDrives(list + sim.Image());  // drive 8
    CUmsLink link;
    ASSERT_EQ(link.Open(), 1);
    EXPECT_EQ(link.DriveNumber(), 8);

    // Reopening scans again from drive 1 and finds the same drive.
    ASSERT_EQ(link.Open(), 1);
    EXPECT_EQ(link.DriveNumber(), 8);

    sim.SetDrives(list);
    EXPECT_EQ(link.Open(), 0);
    EXPECT_FALSE(link.IsOpen());
}

TEST(UmsLinkOpen, DriveElevenIsNeverTried) {
    UmsSim sim;
    std::string list;
    for (int i = 0; i < 10; ++i) {
        list += sim.Dir().File("absent" + std::to_string(i)) + ":";
    }
    sim.SetDrives(list + sim.Image());
    CUmsLink link;
    EXPECT_EQ(link.Open(), 0);
}

TEST(UmsLinkOpen, ASecondLinkSkipsTheHeldDriveAndTakesTheNext) {
    UmsSim first;
    UmsSim second;
    first.SetDrives(first.Image() + ":" + second.Image());
    CUmsLink a;
    CUmsLink b;
    ASSERT_EQ(a.Open(), 1);
    ASSERT_EQ(b.Open(), 1);
    EXPECT_EQ(a.DriveNumber(), 1);
    EXPECT_EQ(b.DriveNumber(), 2);

    CUmsLink c;
    EXPECT_EQ(c.Open(), 0);  // both held
    a.Close();
    EXPECT_EQ(c.Open(), 1);
    EXPECT_EQ(c.DriveNumber(), 1);
}

TEST_F(UmsLinkTest, CommandCarriesItsFieldsAndHandsBackStatusAndValue) {
    m_sim.State().SetCommandValue(129, 0xCAFEBABE);
    uint16_t status = 0xFFFF;
    uint32_t value = 0x12345678;
    ASSERT_EQ(m_link.SendCommand(7, 129, 0x01020304, &status, &value, kPolls), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 0xCAFEBABE);  // all 32 bits come back

    const auto log = m_sim.State().Log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].kind, Kind::Command);
    // Only the low 16 bits of the value travel.
    ExpectCommand(log[0], 7, 129, 0x01020304U, 0x5678);
    EXPECT_EQ(log[0].chunkIndex, 0);
    EXPECT_EQ(log[0].chunkLength, 0);

    // Without out-parameters the request's value field is 0.
    ASSERT_EQ(m_link.SendCommand(7, 130, 0, nullptr, nullptr, kPolls), 1);
    EXPECT_EQ(m_sim.State().Log().back().value, 0);
}

TEST_F(UmsLinkTest, StatusByteIsHandedBackUninterpreted) {
    for (uint8_t s : {0, 2, 7, 255}) {
        tmsim::Faults faults;
        faults.status = s;
        m_sim.State().SetFaults(faults);
        uint16_t status = 0xAAAA;
        EXPECT_EQ(m_link.SendCommand(1, 129, 0, &status, nullptr, kPolls), 1);
        EXPECT_EQ(status, s);
    }
}

TEST_F(UmsLinkTest, BadRepliesFailAndLeaveOutParametersAlone) {
    struct Case {
        const char* name;
        tmsim::Faults faults;
        uint32_t polls;
    } cases[] = {
        {"no reply", testsupport::Fault([](auto& f) { f.noReply = true; }), 30},
        {"reply without 0x55", testsupport::Fault([](auto& f) { f.replyWithout55 = true; }),
         kPolls},
        {"zero polls", {}, 0},
    };
    for (const Case& c : cases) {
        m_sim.State().SetFaults(c.faults);
        uint16_t status = 0xAAAA;
        uint32_t value = 0xBBBB;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(m_link.SendCommand(1, 129, 0, &status, &value, c.polls), 0) << c.name;
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - begin),
                  testsupport::Slack(1000) / 1000.0)
            << c.name;
        EXPECT_EQ(status, 0xAAAA) << c.name;
        EXPECT_EQ(value, 0xBBBBU) << c.name;
    }
    // Zero polls still wrote its request, and the terminal answers it after the link gave up.
    // Its late reply would land on top of the next request, as it would on a real terminal, so
    // the next exchange waits for it.
    testsupport::Eventually([&] { return m_sim.RequestsAnswered() >= 2; }, 2000);
    ASSERT_EQ(m_sim.RequestsAnswered(), 2U);  // the bad reply and the abandoned request's
    // The drive stays open and the next exchange works.
    m_sim.State().SetFaults({});
    EXPECT_EQ(m_link.SendCommand(1, 129, 0, nullptr, nullptr, kPolls), 1);
}

TEST_F(UmsLinkTest, NoReplyWaitsItsPollCount) {
    const double waited = SilentCommandSeconds(m_sim, m_link, 200);
    EXPECT_GE(waited, 0.195);
    EXPECT_LT(waited, (200 + testsupport::Slack(400)) / 1000.0);
}

TEST_F(UmsLinkTest, TransfersChunkAndReportProgress) {
    struct Case {
        uint32_t length;
        std::vector<uint16_t> chunks;
        std::vector<int> progress;
    } cases[] = {
        {2500, {1024, 1024, 452}, {41, 82, 55, 100}},
        {1024, {1024}, {101, 100}},
        {100, {100}, {101, 100}},
        {3072, {1024, 1024, 1024}, {34, 67, 101, 100}},
    };
    m_sim.State().SetWriteCommand(201, 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> data = DrivePattern(c.length, static_cast<uint8_t>(c.length));
        m_sim.State().ClearLog();
        ProgressLog written;
        uint16_t status = 0;
        uint32_t value = 0x00010002;
        ASSERT_EQ(
            m_link.WriteData(data.data(), c.length, 1, 201, 9, &status, &value, kPolls, &written),
            1);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(value, c.length);  // the terminal answers with the bytes it holds
        EXPECT_EQ(written.values, c.progress);
        EXPECT_EQ(m_sim.State().Area(200), data);

        ProgressLog read;
        std::vector<uint8_t> back(c.length, 0);
        ASSERT_EQ(m_link.ReadData(back.data(), c.length, 1, 200, 9, &status, &value, kPolls, &read),
                  1);
        EXPECT_EQ(back, data);
        EXPECT_EQ(read.values, c.progress);

        const auto log = m_sim.State().Log();
        ASSERT_EQ(log.size(), 2 * c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& w = log[i];
            const auto& r = log[c.chunks.size() + i];
            EXPECT_EQ(w.kind, Kind::Write);
            EXPECT_EQ(r.kind, Kind::Read);
            EXPECT_EQ(w.chunkIndex, i);
            EXPECT_EQ(r.chunkIndex, i);
            EXPECT_EQ(w.chunkLength, c.chunks[i]);
            EXPECT_EQ(r.chunkLength, c.chunks[i]);
            EXPECT_EQ(w.value, 0x0002);  // the caller's value in every chunk
            EXPECT_EQ(w.param, 9U);
        }
    }
}

TEST_F(UmsLinkTest, EmptyTransferExchangesNothing) {
    ProgressLog progress;
    uint16_t status = 0;
    uint32_t value = 77;
    uint8_t byte = 0;
    EXPECT_EQ(m_link.ReadData(&byte, 0, 1, 133, 0, &status, &value, kPolls, &progress), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 77U);
    EXPECT_EQ(progress.values, std::vector<int>{100});
    EXPECT_TRUE(m_sim.State().Log().empty());
}

TEST_F(UmsLinkTest, RefusedChunkEndsTheTransferWithStatusZero) {
    const std::vector<uint8_t> area = DrivePattern(3000, 5);
    m_sim.State().SetArea(200, area);
    m_sim.State().SetFaults(testsupport::Fault([](auto& f) { f.refuseChunk = 1; }));
    std::vector<uint8_t> back(3000, 0xEE);
    uint16_t status = 1;
    uint32_t value = 0;
    ASSERT_EQ(m_link.ReadData(back.data(), 3000, 1, 200, 0, &status, &value, kPolls, nullptr), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 0xDEAD0001U);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1024, area.begin()));
    EXPECT_EQ(back[1024], 0xEE);  // nothing of the refused chunk is copied
    EXPECT_EQ(m_sim.State().Log().size(), 2U);
}

TEST_F(UmsLinkTest, FailedChunkFailsTheTransfer) {
    m_sim.State().SetFaults(testsupport::Fault([](auto& f) { f.noReply = true; }));
    std::vector<uint8_t> back(100);
    uint16_t status = 9;
    EXPECT_EQ(m_link.ReadData(back.data(), 100, 1, 133, 0, &status, nullptr, 20, nullptr), 0);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(m_link.WriteData(back.data(), 100, 1, 134, 0, &status, nullptr, 20, nullptr), 0);
    EXPECT_EQ(m_link.ReadData(nullptr, 100, 1, 133, 0, &status, nullptr, 20, nullptr), 0);
}

TEST_F(UmsLinkTest, PowerOffSendsLowBytesWithNothingElse) {
    ASSERT_EQ(m_link.PowerOff(3, 300), 1);
    const auto log = m_sim.State().Log();
    ASSERT_EQ(log.size(), 1U);
    ExpectCommand(log[0], 3, 44, 0U, 0);
}

// The simulated terminal takes every request the host writes once: not again when the write's
// event shows up after its data was already seen (a silent terminal leaves the request in place),
// and again when the host writes the same request anew.
TEST(UmsTerminalSim, TakesEachWriteOfARequestOnce) {
    UmsSim sim;
    sim.State().SetFaults(testsupport::Fault([](auto& f) { f.noReply = true; }));
    const int fd = open(sim.Image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr off_t kPage = tmsim::UmsTerminal::kSignatureOffset;
    constexpr size_t kInPage = tmsim::UmsTerminal::kCommandOffset - kPage;
    void* mapped = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPage);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t request[1536] = {0x55, 0xAA, 1, 129, 7};
    const auto logged = [&](size_t n) {
        return testsupport::Eventually([&] { return sim.State().Log().size() == n; });
    };

    // A store through a mapping raises no write event: the terminal finds the request by its
    // changed sector, as it would on a tick before the event of a written one.
    std::memcpy(static_cast<uint8_t*>(mapped) + kInPage, request, 512);
    EXPECT_TRUE(logged(1));
    // The same bytes written now stand for that request's own late event.
    ASSERT_EQ(pwrite(fd, request, sizeof request, tmsim::UmsTerminal::kCommandOffset),
              static_cast<ssize_t>(sizeof request));
    usleep(50000);
    EXPECT_EQ(sim.State().Log().size(), 1U);
    // Written once more, it is a new request.
    ASSERT_EQ(pwrite(fd, request, sizeof request, tmsim::UmsTerminal::kCommandOffset),
              static_cast<ssize_t>(sizeof request));
    EXPECT_TRUE(logged(2));
    usleep(50000);
    EXPECT_EQ(sim.State().Log().size(), 2U);
    munmap(mapped, 0x1000);
    close(fd);
}

// The replies of an image in memory are read on the caller's thread; the protocol is the same.
TEST(UmsLinkInMemory, ExchangesTransfersAndWaitsAsOnADisk) {
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    UmsSim sim("/dev/shm");
    CUmsLink link;
    ASSERT_EQ(link.Open(), 1);

    sim.State().SetCommandValue(129, 0xCAFEBABE);
    uint32_t value = 0;
    ASSERT_EQ(link.SendCommand(1, 129, 0, nullptr, &value, kPolls), 1);
    EXPECT_EQ(value, 0xCAFEBABE);

    sim.State().SetWriteCommand(201, 200);
    const std::vector<uint8_t> data = DrivePattern(2500, 3);
    ASSERT_EQ(link.WriteData(data.data(), 2500, 1, 201, 0, nullptr, nullptr, kPolls, nullptr), 1);
    std::vector<uint8_t> back(2500, 0);
    ASSERT_EQ(link.ReadData(back.data(), 2500, 1, 200, 0, nullptr, nullptr, kPolls, nullptr), 1);
    EXPECT_EQ(back, data);

    const double waited = SilentCommandSeconds(sim, link, 200);
    EXPECT_GE(waited, 0.195);
    EXPECT_LT(waited, (200 + testsupport::Slack(400)) / 1000.0);
}

namespace {

// A disk image behind a loop device with 512-byte sectors, for the life of the object. Only root
// may set one up.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        const testsupport::ProgramRun attached =
            testsupport::RunProgram("losetup", {"--find", "--show", "--sector-size", "512", image});
        if (attached.exit == 0 && attached.out.starts_with("/dev/")) {
            m_device = attached.out.substr(0, attached.out.find('\n'));
        } else {
            m_refusal = attached.out + attached.err;
        }
    }
    ~LoopDevice() {
        if (!m_device.empty()) {
            testsupport::RunProgram("losetup", {"--detach", m_device});
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Empty when losetup refused; Refusal() says why.
    const std::string& Device() const { return m_device; }
    const std::string& Refusal() const { return m_refusal; }

private:
    std::string m_device;
    std::string m_refusal;
};

}  // namespace

// A terminal's disk reached through a block device: the host's writes come to the image from
// inside the kernel, which tells no one that watches the file.
TEST(UmsLinkLoopDevice, ExchangesAndTransfersThroughALoopDevice) {
    UmsSim sim;
    const LoopDevice loop(sim.Image());
    if (loop.Device().empty()) {
        GTEST_SKIP() << "losetup refused a loop device: " << loop.Refusal();
    }
    sim.SetDrives(loop.Device());
    CUmsLink link;
    ASSERT_EQ(link.Open(), 1);

    sim.State().SetCommandValue(129, 0xCAFEBABE);
    uint16_t status = 0;
    uint32_t value = 0;
    ASSERT_EQ(link.SendCommand(1, 129, 0, &status, &value, kPolls), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 0xCAFEBABE);

    sim.State().SetWriteCommand(201, 200);
    const std::vector<uint8_t> data = DrivePattern(2500, 5);
    ASSERT_EQ(link.WriteData(data.data(), 2500, 1, 201, 0, &status, nullptr, kPolls, nullptr), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sim.State().Area(200), data);
    std::vector<uint8_t> back(2500, 0);
    ASSERT_EQ(link.ReadData(back.data(), 2500, 1, 200, 0, &status, nullptr, kPolls, nullptr), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(back, data);
    EXPECT_EQ(link.Close(), 1);
}

TEST(UmsLinkClosed, EveryOperationFails) {
    CUmsLink link;
    uint8_t buffer[512];
    EXPECT_EQ(link.SendCommand(1, 129, 0, nullptr, nullptr, 10), 0);
    EXPECT_EQ(link.ReadData(buffer, 10, 1, 133, 0, nullptr, nullptr, 10, nullptr), 0);
    EXPECT_EQ(link.WriteSector(buffer, 512, 0x100200), 0);
    EXPECT_EQ(link.ReadSector(buffer, 512, 0x100200, 10), 0);
    EXPECT_EQ(link.Close(), 1);
}
