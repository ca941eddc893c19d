// Modem connections that end at once: the reply rule, the numbers that are refused before
// anything is sent, a busy port, and the simulated modem's own manners.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ModemSupport.h"
#include "platform/Event.h"
#include "serial/SerialLink.h"

namespace {

using modemtest::ModemBank;
using modemtest::ModemOptions;
using serialtest::MsSince;
using Clock = std::chrono::steady_clock;

class Device : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    int32_t Connected() const { return m_nConnected; }
};

TEST(ModemEvents, OneSignalReleasesOneWaitUnlessTheEventIsManual) {
    using platform::Event;
    Event ok;
    Event fail;
    Event stop;
    ASSERT_TRUE(ok.Create(Event::Kind::AutoReset));
    ASSERT_TRUE(fail.Create(Event::Kind::AutoReset));
    ASSERT_TRUE(stop.Create(Event::Kind::ManualReset));
    fail.Set();
    EXPECT_EQ(Event::WaitAny({&ok, &fail}, 0), 1);
    auto start = Clock::now();
    EXPECT_EQ(Event::WaitAny({&ok, &fail}, 30), -1);
    EXPECT_GE(MsSince(start), 29);  // ticks are whole milliseconds
    stop.Set();
    EXPECT_TRUE(stop.TryWait());
    EXPECT_TRUE(stop.TryWait());
    stop.Reset();
    EXPECT_FALSE(stop.TryWait());
    // A signal from another thread ends the wait when it comes.
    start = Clock::now();
    std::thread signaller([&] {
        usleep(40 * 1000);
        ok.Set();
    });
    EXPECT_EQ(Event::WaitAny({&ok, &fail}, 5000), 0);
    EXPECT_GE(MsSince(start), 39);
    EXPECT_LT(MsSince(start), 2000);
    signaller.join();
    EXPECT_FALSE(ok.TryWait());
    Event absent;
    EXPECT_EQ(Event::WaitAny({&ok, &absent}, 10), -1);
}

TEST(ModemReplyRule, WhatConfirmsACommandLine) {
    const struct {
        const char* text;
        bool confirms;
    } cases[] = {
        {"ATS0=1\r\nOK\r\n", true},
        {"\r\nOK\r\n", true},  // no echo
        {"AT&F\rOK", true},    // the echo brings the carriage return
        {"OK", false},         // not before a carriage return
        {"AT&FOK\n", false},
        {"\r\nok\r\n", false},
        {"ATD5551234\r\r\nCONNECT 9600\r\n", true},
        {"atd5551234\r\r\nCONNECT 9600\r\n", true},
        {"AtD5551234\rCONNECT", true},
        {"ATD5551234\r\r\nconnect 9600\r\n", false},
        {"\r\nCONNECT 9600\r\n", false},  // the dial's echo is missing
        // The end of the previous reply, come late, ahead of the echo.
        {"\nATD5551234\r\r\nCONNECT 9600\r\n", true},
        {"\r\n\r\natd5551234\rCONNECT", true},
        {"\n ATD5551234\r\r\nCONNECT 9600\r\n", false},
        {"ATD5551234CONNECT 9600", false},
        {"ATD5551234\r\r\nNO CARRIER\r\n", false},
        {"ATD5551234\r\r\nBUSY\r\n", false},
        {"ATN1\r\r\nERROR\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CModem::ModemReplyConfirms(c.text), c.confirms) << '"' << c.text << '"';
    }
}

TEST(ModemDialString, OnlyWhatFitsTheDialLineAndCannotEndIt) {
    const struct {
        std::string number;
        bool dialable;
    } cases[] = {
        {"5551234", true},
        {"T0,,555-1234", true},
        {"*70,(555) 1234;", true},  // ';' last: back to command mode after the dial
        {std::string(60, '7'), true},
        {std::string(61, '7'), false},
        {"", false},
        {"555\r1234", false},
        {"555\nATH", false},
        {"5551234\x1b", false},
        {"555\x7f", false},
        {"555\x8d", false},  // a carriage return to a modem that strips bit 7
        {"555;ATH0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CModem::IsDialString(c.number.c_str()), c.dialable) << c.number;
    }
    EXPECT_FALSE(CModem::IsDialString(nullptr));
}

TEST(ModemConnect, NumbersThatCannotBeDialledFailBeforeAnythingIsSent) {
    ModemBank bank({ModemOptions()});
    Device device;
    const std::string numbers[] = {"555\r1234", "555\nATH0", "5551234;ATH0", std::string(61, '5'),
                                   std::string(300, '5')};
    for (const auto& number : numbers) {
        const auto start = Clock::now();
        EXPECT_EQ(device.DX_ConnectComm(1, ModemBank::Port(0), 115200, number.c_str(), 10, 3000),
                  DX_ERR_CONNECT)
            << number;
        EXPECT_LT(MsSince(start), 200);
    }
    EXPECT_EQ(device.Connected(), 0);
    // A link refuses an empty number the same way.
    CSerialLink link;
    EXPECT_EQ(link.Open(ModemBank::Port(0), 1, "", 10, 3000), 0);
    EXPECT_EQ(link.Open(ModemBank::Port(0), 1, nullptr, 10, 3000), 0);
    EXPECT_FALSE(link.IsOpen());
    usleep(50 * 1000);
    EXPECT_TRUE(bank.Terminal(0).Wire().empty());
}

TEST(ModemConnect, ABusyPortFailsAtOnce) {
    ModemBank bank({ModemOptions()});
    CSerialLink holder;
    ASSERT_EQ(holder.Open(ModemBank::Port(0), 0, nullptr, 0, 3000), 1);
    Device device;
    const auto start = Clock::now();
    EXPECT_EQ(device.DX_ConnectComm(1, ModemBank::Port(0), 115200, "5551234", 10, 3000),
              DX_ERR_CONNECT);
    EXPECT_LT(MsSince(start), 200);
    usleep(50 * 1000);
    EXPECT_TRUE(bank.Terminal(0).Wire().empty());
}

// The simulated modem as a terminal program would meet it.
class RawLine {
public:
    explicit RawLine(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios t{};
        if (m_fd < 0 || tcgetattr(m_fd, &t) != 0) {
            std::abort();
        }
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
    }
    ~RawLine() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    bool Send(const std::string& text) const {
        return write(m_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // What arrives until `limitMs` passes without a byte.
    std::string Receive(int limitMs) const {
        std::string text;
        pollfd p{m_fd, POLLIN, 0};
        char buffer[256];
        while (poll(&p, 1, limitMs) == 1) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int m_fd;
};

TEST(ModemSimulator, EchoesAnswersScriptsItsFaultsAndHangsUpWithTheHost) {
    tmsim::HayesModem::Options modem;
    modem.replies = {{"ATN1", "ERROR"}, {"ATH0", ""}, {"ATD0", "NO CARRIER"}};
    ModemBank bank({ModemOptions(modem, 0)});
    const struct {
        const char* send;
        const char* answer;
    } dialogue[] = {
        {"AT&F\r", "AT&F\r\r\nOK\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"ATN1\r", "\r\nERROR\r\n"},
        {"ATH0\r", ""},
        {"hello\rATD0123\r", "\r\nNO CARRIER\r\n"},
        {"ATE1\rATD555;\r", "\r\nOK\r\nATD555;\r\r\nOK\r\n"},
        {"ATD555\r", "ATD555\r\r\nCONNECT 9600\r\n"},
        // On line: AT text is the terminal's now, and it answers no such thing.
        {"AT&F\r", ""},
    };
    {
        RawLine line(bank.Terminal(0).SlavePath());
        for (const auto& step : dialogue) {
            ASSERT_TRUE(line.Send(step.send));
            EXPECT_EQ(line.Receive(100), step.answer) << step.send;
        }
        EXPECT_EQ(bank.Terminal(0).HangUps(), 0U);
    }
    // The host let go: the call is over, and the next host finds the modem in command mode.
    ASSERT_TRUE(serialtest::Eventually([&] { return bank.Terminal(0).HangUps() == 1; }));
    RawLine line(bank.Terminal(0).SlavePath());
    ASSERT_TRUE(line.Send("AT\r"));
    EXPECT_EQ(line.Receive(100), "AT\r\r\nOK\r\n");
}

}  // namespace
