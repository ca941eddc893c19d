// CTR750ViaDev as a host loads it: configuration file, lock, dispatch and result codes, against
// the simulated terminal on disk images.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "CancelledThreads.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "platform/ObjectLock.h"

using testsupport::Fault;
using testsupport::InChild;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::UmsSim;
using testsupport::WriteFile;

namespace {

// Opens the protected side of the device object to the tests.
class Device : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::InitApp;
    using CTR750ViaDev::m_nBaudRate;
    using CTR750ViaDev::m_nCallType;
    using CTR750ViaDev::m_nCommPort;
    using CTR750ViaDev::m_nConnected;
    using CTR750ViaDev::m_nDeviceId;
    using CTR750ViaDev::m_nNetPassword;
    using CTR750ViaDev::m_nNetPort;
    using CTR750ViaDev::m_nTimeout;
    using CTR750ViaDev::m_szIniFile;
    using CTR750ViaDev::m_szIpAddress;
    using CTR750ViaDev::SetCOMMBaudRate;

    // The decimal suffix of the object's lock name, 0 without a lock.
    long LockNumber() {
        // Goes through the object's own accessor, so the number comes from the lock it really
        // holds. A null handle becomes 0, which lets callers test for a lock with a plain "greater
        // than 0".
        platform::ObjectLock* lock = FP_GetMutexHandle();
        if (lock == nullptr) {
            return 0;
        }
        const std::string& name = lock->Name();
        // rfind with position 0 can only match at the very start, so this is a prefix test. It has
        // to be an EXPECT, because the ASSERT macros return without a value and this method
        // returns a long.
        EXPECT_EQ(name.rfind("mutx_TR750ATTEND-", 0), 0U) << name;
        // The prefix has its only '-' at its end, so the digits start right after the first one:
        // "mutx_TR750ATTEND-42" gives 42. std::stol throws if no digits follow.
        return std::stol(name.substr(name.find('-') + 1));
    }
};

// Keeps the wParam of the progress messages in order of arrival, so a test can compare the whole
// sequence and not just the last value.
class DeviceProgressLog : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t) override {
        EXPECT_EQ(message, WM_DX_PROGRESS);
        values.push_back(static_cast<int>(wParam));
    }
    std::vector<int> values;
};

// The timeout argument for exchanges that should get a reply. The no-reply test passes 20 instead,
// so that it gives up soon, and the cancellation test 600000, so that its thread is still waiting
// when it is cancelled.
constexpr uint32_t kPolls = 2000;

// A command, a read and a write of terminal `id` (codes 129, 133 and 134) whose status and value
// out-parameters start as 0xAAAA and 0xBBBB: the three results, and those two as the calls left
// them.
struct Exchanges {
    int32_t command = 0, read = 0, write = 0;
    // Recognisable start values: if they are still there afterwards, the calls did not write
    // through the pointers.
    uint16_t status = 0xAAAA;
    uint32_t value = 0xBBBB;
};

// The three calls share one status and one value, so finding the start values at the end clears
// all three at once. The write sends whatever the read left in the buffer, which starts as zeros.
Exchanges TryEveryExchange(CTR750ViaDev& dev, int32_t id, uint32_t length, uint32_t timeout) {
    Exchanges e;
    std::vector<uint8_t> buffer(length);
    e.command = dev.DX_SendCommandToTM(id, 129, 0, &e.status, &e.value, timeout);
    e.read = dev.DX_ReadDataFromTM(id, 133, buffer.data(), length, 0, &e.status, &e.value, timeout,
                                   nullptr);
    e.write = dev.DX_WriteDataToTM(id, 134, buffer.data(), length, 0, &e.status, &e.value, timeout,
                                   nullptr);
    return e;
}

}  // namespace

// These defaults are also what the table of the next test expects for keys that are absent or
// rejected, with CALLTYPE as the exception. A change of a default has to be made in both places.
TEST(Configuration, NullPathGivesDefaults) {
    Device dev;
    EXPECT_EQ(dev.m_nDeviceId, 1);
    EXPECT_EQ(dev.m_nCommPort, 1);
    EXPECT_EQ(dev.m_nBaudRate, 38400);
    EXPECT_STREQ(dev.m_szIpAddress, "192.168.0.9");
    EXPECT_EQ(dev.m_nNetPort, 5005);
    EXPECT_EQ(dev.m_nNetPassword, 0);
    EXPECT_EQ(dev.m_nTimeout, 5000);
    EXPECT_EQ(dev.m_nCallType, CALL_UMS);
    EXPECT_EQ(dev.m_nConnected, 0);
    EXPECT_STREQ(dev.m_szIniFile, "");
}

TEST(Configuration, ValuesAreReadWithTheirLimits) {
    // The cases sit on both sides of the limits. COMMPORT 10 is kept while 0 and 11 fall back to
    // 1; BAUDRATE 9600 and 115200 are kept while 9599 and 115201 fall back to 38400. CALLTYPE 101
    // becomes 1, not the 5 used when the key is absent. Numbers are read up to the first character
    // that does not fit, so "6000ms" gives 6000 and "junk" gives 0.
    struct Case {
        const char* text;
        int deviceId, commPort, baud, netPort, password, timeout, callType;
        std::string ip;
    } cases[] = {
        {"", 1, 1, 38400, 5005, 0, 5000, 5, "192.168.0.9"},
        {"DEVICEID=7\nCOMMPORT=10\nBAUDRATE=9600\nIPADDRESS=10.0.0.5\nNETPORTNUM=4370\n"
         "NETPASSWORD=1234\nTIMEOUT=8000\nCALLTYPE=2\n",
         7, 10, 9600, 4370, 1234, 8000, 2, "10.0.0.5"},
        {"COMMPORT=0\nBAUDRATE=9599\nTIMEOUT=100\nCALLTYPE=101\n", 1, 1, 38400, 5005, 0, 5000, 1,
         "192.168.0.9"},
        {"COMMPORT=11\nBAUDRATE=115201\nCALLTYPE=0\n", 1, 1, 38400, 5005, 0, 5000, 0,
         "192.168.0.9"},
        {"BAUDRATE=115200\nCALLTYPE=100\nDEVICEID=-3\n", -3, 1, 115200, 5005, 0, 5000, 100,
         "192.168.0.9"},
        {"DEVICEID=junk\nTIMEOUT=6000ms\n", 0, 1, 38400, 5005, 0, 6000, 5, "192.168.0.9"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir.File("dev.ini");
        // Written anew on every pass, because the previous pass's object put its own settings into
        // the same file when it was destroyed.
        WriteFile(file, std::string("[TYPE]\n") + c.text);
        Device dev(file.c_str());
        EXPECT_EQ(dev.m_nDeviceId, c.deviceId);
        EXPECT_EQ(dev.m_nCommPort, c.commPort);
        EXPECT_EQ(dev.m_nBaudRate, c.baud);
        EXPECT_EQ(dev.m_nNetPort, c.netPort);
        EXPECT_EQ(dev.m_nNetPassword, c.password);
        EXPECT_EQ(dev.m_nTimeout, c.timeout);
        EXPECT_EQ(dev.m_nCallType, c.callType);
        EXPECT_EQ(dev.m_szIpAddress, c.ip);
    }
}

TEST(Configuration, LongAddressIsCutTo255Characters) {
    TempDir dir;
    const std::string file = dir.File("dev.ini");
    // 300 characters against room for 255: the address is shortened and still terminated, not
    // rejected in favour of the default.
    WriteFile(file, "[TYPE]\nIPADDRESS=" + std::string(300, 'a') + "\n");
    Device dev(file.c_str());
    EXPECT_EQ(std::string(dev.m_szIpAddress), std::string(255, 'a'));
}

// Whether `text` holds "KEY = VALUE", with any number of spaces on either side of the '='.
bool HasSetting(const std::string& text, const std::string& key, const std::string& value) {
    // The key may also turn up inside another name or a value, so a hit without '=' after it moves
    // the search on by one character instead of ending it. The value is compared only over its own
    // length; what follows it on the line is not looked at.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t i = text.find_first_not_of(' ', at + key.size());
        // npos means the text ended right after the key. It must be tested before text[i] is read.
        if (i == std::string::npos || text[i] != '=') {
            continue;
        }
        i = text.find_first_not_of(' ', i + 1);
        if (i != std::string::npos && text.compare(i, value.size(), value) == 0) {
            return true;
        }
    }
    return false;
}

TEST(Configuration, DestructorWritesAllEightKeysInOrderAndKeepsTheRest) {
    TempDir dir;
    const std::string file = dir.File("dev.ini");
    // A foreign section, a foreign key inside [TYPE] and one known key that is already there: the
    // three things that writing back must preserve.
    WriteFile(file, "[Host]\nName=front\n[TYPE]\nTIMEOUT=7000\nOwnKey=1\n");
    {
        // The inner scope ends the object's life before the file is read. The settings are written
        // by the destructor, so reading any earlier would show the old text.
        Device dev(file.c_str());
        dev.m_nDeviceId = 12;
    }
    const std::string text = ReadFile(file);
    EXPECT_TRUE(HasSetting(text, "TIMEOUT", "7000")) << text;
    EXPECT_TRUE(HasSetting(text, "Name", "front")) << text;
    EXPECT_TRUE(HasSetting(text, "OwnKey", "1")) << text;
    // Keys that were missing follow in table order.
    for (const char* key : {"DEVICEID", "COMMPORT", "BAUDRATE", "IPADDRESS", "NETPORTNUM",
                            "NETPASSWORD", "CALLTYPE"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    // TIMEOUT is left out of these order checks because it was already in the file and keeps its
    // old place ahead of the added keys.
    EXPECT_LT(text.find("DEVICEID"), text.find("COMMPORT"));
    EXPECT_LT(text.find("COMMPORT"), text.find("BAUDRATE"));
    EXPECT_LT(text.find("BAUDRATE"), text.find("IPADDRESS"));
    EXPECT_LT(text.find("IPADDRESS"), text.find("NETPORTNUM"));
    EXPECT_LT(text.find("NETPORTNUM"), text.find("NETPASSWORD"));
    EXPECT_LT(text.find("NETPASSWORD"), text.find("CALLTYPE"));

    // A fresh file gets all eight, in table order.
    const std::string fresh = dir.File("fresh.ini");
    { Device dev(fresh.c_str()); }
    const std::string written = ReadFile(fresh);
    // Each search starts where the previous key was found, so a key that stands earlier than its
    // predecessor is not found and the test stops there.
    size_t at = 0;
    for (const char* key : {"DEVICEID", "COMMPORT", "BAUDRATE", "IPADDRESS", "NETPORTNUM",
                            "NETPASSWORD", "TIMEOUT", "CALLTYPE"}) {
        const size_t found = written.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in\n" << written;
        at = found;
    }
}

TEST(Configuration, APathTooLongIsNeitherReadNorWritten) {
    // The object drops a path of this length and keeps an empty file name, the same state as after
    // a null path, so there is no file for it to load from or save to.
    const std::string longPath = "/tmp/" + std::string(5000, 'x') + ".ini";
    Device dev(longPath.c_str());
    EXPECT_STREQ(dev.m_szIniFile, "");
    EXPECT_EQ(dev.m_nCallType, CALL_UMS);
}

TEST(Lock, EveryObjectGetsALockOfItsOwnName) {
    Device first;
    Device second;
    // Both objects are alive while the numbers are taken and stay alive for the child below, so
    // none of the names is free to be used again.
    const long a = first.LockNumber();
    const long b = second.LockNumber();
    ASSERT_GT(a, 0);
    // One higher unless another process created an object in between.
    EXPECT_GT(b, a);

    // The numbering is shared between processes: an object created in the child continues above
    // the parent's two and does not start over. The optional is empty if the child delivered no
    // number, hence the check before it is dereferenced.
    const std::optional<long> childNumber = testsupport::ValueFromChild<long>([] {
        Device inChild;
        return inChild.LockNumber();
    });
    ASSERT_TRUE(childNumber.has_value());
    EXPECT_GT(*childNumber, b);
}

TEST(Lock, InitAppFindsNoLockOfThePlainName) {
    Device dev;
    // InitApp returns 0 here although the object already owns a lock, since that lock carries a
    // numbered name and not the plain one.
    EXPECT_EQ(dev.InitApp(), 0);
    EXPECT_GT(dev.LockNumber(), 0);  // its own lock is kept
}

// Starts its tests with an object connected as terminal 3, which is why they pass 3 as the id.
class Connected : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_dev.DX_ConnectUMS(3), DX_OK); }
    void TearDown() override { m_dev.DX_DisConnect(); }

    // Must stay declared before the device: members are destroyed in reverse order, so the
    // simulated terminal outlives the object that talks to it.
    UmsSim m_sim;
    Device m_dev;
};

TEST(Dispatch, EverythingBeforeAConnectIsNotConnected) {
    Device dev;
    // All three exchanges must be turned away before anything is sent or stored; the start values
    // are checked at the end of the test.
    const Exchanges tried = TryEveryExchange(dev, 1, 16, 10);
    EXPECT_EQ(tried.command, DX_ERR_CONNECT);
    EXPECT_EQ(tried.read, DX_ERR_CONNECT);
    EXPECT_EQ(tried.write, DX_ERR_CONNECT);
    EXPECT_EQ(dev.DX_PowerOffDevice(1, 1), DX_ERR_CONNECT);
    // These two report no result, so the test can only show that they return without a link and
    // leave the object disconnected.
    dev.DX_PowerOnAllDevice();
    dev.DX_DisConnect();
    EXPECT_EQ(dev.m_nConnected, 0);
    EXPECT_EQ(tried.status, 0xAAAA);
    EXPECT_EQ(tried.value, 0xBBBBU);
}

TEST(Dispatch, NetConnectWithoutAddressReportsNoAddress) {
    Device dev;
    // The missing address has a result code of its own, distinct from the general connection
    // failure, and leaves the object free to connect.
    EXPECT_EQ(dev.DX_ConnectNet(1, nullptr, 5005, 0, 1000), DX_NO_ADDRESS);
    EXPECT_EQ(dev.m_nConnected, 0);
}

TEST(Dispatch, MassStorageConnectRecordsTypeAndDevice) {
    UmsSim sim;
    Device dev;
    // Starts from a different type, so that finding CALL_UMS below proves that the connect stored
    // it. The default is CALL_UMS already and would show nothing.
    dev.m_nCallType = CALL_TCP;
    ASSERT_EQ(dev.DX_ConnectUMS(9), DX_OK);
    EXPECT_EQ(dev.m_nConnected, CALL_UMS);
    EXPECT_EQ(dev.m_nCallType, CALL_UMS);
    EXPECT_EQ(dev.m_nDeviceId, 9);

    // A second connect while connected does nothing, whatever it asks for.
    EXPECT_EQ(dev.DX_ConnectNet(4, "127.0.0.1", 6000, 1, 1000), DX_OK);
    EXPECT_EQ(dev.DX_ConnectUMS(5), DX_OK);
    EXPECT_EQ(dev.m_nConnected, CALL_UMS);
    EXPECT_EQ(dev.m_nDeviceId, 9);
    EXPECT_STREQ(dev.m_szIpAddress, "192.168.0.9");
    EXPECT_EQ(dev.m_nNetPort, 5005);

    dev.DX_DisConnect();
    EXPECT_EQ(dev.m_nConnected, 0);
    EXPECT_EQ(dev.DX_SendCommandToTM(9, 129, 0, nullptr, nullptr, kPolls), DX_ERR_CONNECT);
    // The link object stays for the next connect.
    EXPECT_EQ(dev.DX_ConnectUMS(9), DX_OK);
    dev.DX_DisConnect();
}

TEST(Dispatch, MassStorageConnectWithoutTerminalFails) {
    TempDir dir;
    // The list names a file that was never created, so there is no drive to find and the connect
    // fails without touching real hardware.
    ScopedEnv drives("DEVLINK_UMS_DRIVES", dir.File("none.img"));
    Device dev;
    EXPECT_EQ(dev.DX_ConnectUMS(1), DX_ERR_CONNECT);
    EXPECT_EQ(dev.m_nConnected, 0);
}

TEST(Dispatch, OpenCommPortFollowsTheConfiguredType) {
    UmsSim sim;
    TempDir sysfs;  // no USB device anywhere
    ScopedEnv sysfsRoot("DEVLINK_SYSFS_ROOT", sysfs.Path().string());
    // Types 0 and 6 fail even with a terminal present, as no link belongs to them. CALL_USBSERIAL
    // succeeds with no USB device in sysfs because the terminal is then reached as mass storage.
    struct Case {
        int32_t callType;
        bool withTerminal;
        int32_t expected;
    } cases[] = {
        {0, true, DX_ERR_CONNECT},         {6, true, DX_ERR_CONNECT},
        {CALL_UMS, true, DX_OK},           {CALL_USBSERIAL, true, DX_OK},
        {CALL_UMS, false, DX_ERR_CONNECT}, {CALL_USBSERIAL, false, DX_ERR_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callType);
        // Held by pointer so that the override exists only in the cases without a terminal. It
        // ends with the pass, which brings the simulator's drive list back for the next case.
        std::unique_ptr<ScopedEnv> hide;
        if (!c.withTerminal) {
            hide = std::make_unique<ScopedEnv>("DEVLINK_UMS_DRIVES", sysfs.File("none.img"));
        }
        Device dev;
        dev.m_nCallType = c.callType;
        EXPECT_EQ(dev.TM_OpenCommPort(), c.expected);
        // The recorded type is the link actually in use: CALL_UMS even where CALL_USBSERIAL was
        // configured.
        EXPECT_EQ(dev.m_nConnected, c.expected == DX_OK ? CALL_UMS : 0);
        dev.DX_DisConnect();
    }
}

TEST_F(Connected, CommandResultsFollowTheTerminalsStatus) {
    m_sim.State().SetCommandValue(129, 0x89ABCDEF);
    struct Case {
        std::optional<uint8_t> status;
        int32_t expected;
    } cases[] = {{std::nullopt, DX_OK}, {0, DX_ERR_REFUSED}, {2, DX_OK}, {7, DX_OK}};
    for (const Case& c : cases) {
        m_sim.State().SetFaults(Fault([&](auto& f) { f.status = c.status; }));
        uint16_t status = 0xAAAA;
        uint32_t value = 5;
        EXPECT_EQ(m_dev.DX_SendCommandToTM(3, 129, 0, &status, &value, kPolls), c.expected);
        // With no status forced the terminal answers 1. Status and value are handed out on a
        // refusal too, unlike after a link failure.
        EXPECT_EQ(status, c.status.value_or(1));
        EXPECT_EQ(value, 0x89ABCDEFU);
    }
    EXPECT_EQ(m_dev.DX_SendCommandToTM(3, 129, 0, nullptr, nullptr, kPolls), DX_OK);
    // Terminal number and command code travel as their low bytes.
    EXPECT_EQ(m_dev.DX_SendCommandToTM(0x103, 0x181, 0, nullptr, nullptr, kPolls), DX_OK);
    // 0x103 keeps 0x03 and 0x181 keeps 0x81, which is 129, so this was the same command to the
    // same terminal as before.
    EXPECT_EQ(m_sim.State().Log().back().deviceId, 3);
    EXPECT_EQ(m_sim.State().Log().back().command, 0x81);
}

TEST_F(Connected, LinkFailuresKeepOutParametersUntouched) {
    // The terminal stays silent, so the calls run into their timeout of 20. A command and a write
    // then report a send error, a read reports a read error.
    m_sim.State().SetFaults(Fault([](auto& f) { f.noReply = true; }));
    const Exchanges tried = TryEveryExchange(m_dev, 3, 100, 20);
    EXPECT_EQ(tried.command, DX_ERR_SEND);
    EXPECT_EQ(tried.read, DX_ERR_READ);
    EXPECT_EQ(tried.write, DX_ERR_SEND);
    EXPECT_EQ(tried.status, 0xAAAA);
    EXPECT_EQ(tried.value, 0xBBBBU);
    EXPECT_EQ(m_dev.m_nConnected, CALL_UMS);  // a failed exchange does not disconnect
}

TEST_F(Connected, ReadsAndWritesTheSettingsBlocks) {
    std::vector<uint8_t> info(252);
    uint16_t status = 0;
    uint32_t value = 0;
    DeviceProgressLog progress;
    ASSERT_EQ(m_dev.DX_ReadDataFromTM(3, 133, info.data(), 252, 0, &status, &value, 0, &progress),
              DX_OK);
    EXPECT_EQ(info, tmsim::DefaultDeviceInfo());
    EXPECT_EQ(status, 1);
    // A transfer this short reports exactly twice, and 100 comes last.
    EXPECT_EQ(progress.values, (std::vector<int>{101, 100}));

    // One changed byte makes the written block differ from what the terminal held before, so the
    // comparison below cannot succeed unless the write arrived.
    info[156] = 'Z';
    ASSERT_EQ(m_dev.DX_WriteDataToTM(3, 134, info.data(), 252, 0, &status, &value, 0, nullptr),
              DX_OK);
    // Code 134 writes the same area that code 133 reads, so the result is looked up under 133.
    EXPECT_EQ(m_sim.State().Area(133), info);

    m_sim.State().SetFaults(Fault([](auto& f) { f.refuseChunk = 0; }));
    // Set to 1 first, so that the 0 found afterwards must have come from the refused read. A
    // refusal is an answer from the terminal and therefore fills both out-parameters.
    status = 1;
    EXPECT_EQ(m_dev.DX_ReadDataFromTM(3, 11, info.data(), 128, 0, &status, &value, 0, nullptr),
              DX_ERR_REFUSED);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 0xDEAD0000U);
}

TEST_F(Connected, PowerOffSendsTheCommandOnce) {
    EXPECT_EQ(m_dev.DX_PowerOffDevice(0x205, 300), DX_OK);
    const auto log = m_sim.State().Log();
    // One entry in total also shows that connecting in SetUp leaves nothing in the log.
    ASSERT_EQ(log.size(), 1U);
    // The terminal number is cut to its low byte here as well: 0x205 becomes 5.
    EXPECT_EQ(log[0].deviceId, 5);
    EXPECT_EQ(log[0].command, 44);
    m_dev.DX_PowerOnAllDevice();  // nothing to wake on this link
    EXPECT_EQ(m_sim.State().Log().size(), 1U);
}

// Exchanges of one object from many threads run one at a time: each thread gets the reply to its
// own request, never another thread's.
TEST_F(Connected, ThreadsOfOneObjectNeverInterleaveOnTheCommandSector) {
    constexpr int kThreads = 8;
    constexpr int kEach = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Unique across the threads because i stays far below 1000: thread 7 in round 14
                // sends 7014. A reply that belongs to another request would carry a different
                // number.
                const uint32_t mine = static_cast<uint32_t>(t * 1000 + i);
                uint32_t value = mine;
                uint16_t status = 0;
                // The threads also use different terminal ids, 1 to 8, over the one link. A failed
                // call and a foreign value are counted alike.
                if (m_dev.DX_SendCommandToTM(t + 1, 129, mine, &status, &value, kPolls) != DX_OK ||
                    value != mine) {
                    // Atomic, since the threads may count at the same moment. The check itself
                    // waits until they have been joined.
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 8 times 15 makes 120 entries: no request was lost and none was sent twice.
    EXPECT_EQ(m_sim.State().Log().size(), static_cast<size_t>(kThreads * kEach));
}

// The lock admits its owner again: a progress handler may call back into the same object.
TEST_F(Connected, ProgressHandlerMayCallTheSameObject) {
    // The handler runs in the middle of the outer read, on the thread that holds the object's
    // lock, and sends a complete command of its own before the read goes on.
    struct Reentrant : CProgressWnd {
        Device* dev = nullptr;
        std::vector<int32_t> results;
        void SendMessage(uint32_t, uintptr_t, intptr_t) override {
            results.push_back(dev->DX_SendCommandToTM(3, 129, 0, nullptr, nullptr, kPolls));
        }
    } handler;
    handler.dev = &m_dev;
    std::vector<uint8_t> data(2048);
    auto done = std::async(std::launch::async, [&] {
        return m_dev.DX_ReadDataFromTM(3, 133, data.data(), 2048, 0, nullptr, nullptr, kPolls,
                                       &handler);
    });
    // The read runs on another thread so that this one can notice when it gets stuck on its own
    // lock.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), DX_OK);
    // 2048 bytes cause three progress messages, so three nested commands ran, and the outer read
    // still came out right around them.
    EXPECT_EQ(handler.results, (std::vector<int32_t>{DX_OK, DX_OK, DX_OK}));
}

// A host thread that is cancelled, or that ends itself from a progress handler, inside an
// operation: the process goes on, the lock is released on the thread's way out, and the next
// caller proceeds.
TEST_F(Connected, AThreadEndingInsideAnOperationReleasesTheLock) {
    struct Ending : CProgressWnd {
        // Ends the thread from inside the read. pthread_exit unwinds the stack, and that unwinding
        // is what has to release the lock.
        void SendMessage(uint32_t, uintptr_t, intptr_t) override { pthread_exit(nullptr); }
    };
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled while waiting for a reply" : "exits from progress");
        if (cancelled && !testsupport::CancellationUnwindIsSafe()) {
            // AddressSanitizer without detect_stack_use_after_return (CancelledThreads.h).
            continue;
        }
        // Only the cancelled pass silences the terminal, to keep the thread waiting. The other
        // pass needs real replies, or no progress message would come to end the thread.
        m_sim.State().SetFaults(Fault([&](auto& f) { f.noReply = cancelled; }));
        testsupport::HostThread host;
        ASSERT_EQ(host.Start([&] {
            if (cancelled) {
                m_dev.DX_SendCommandToTM(3, 129, 0, nullptr, nullptr, 600000);
            } else {
                uint8_t data[2048];
                Ending ending;
                m_dev.DX_ReadDataFromTM(3, 133, data, sizeof data, 0, nullptr, nullptr, kPolls,
                                        &ending);
            }
            // not reached: the thread ends inside the call
        }),
                  0);
        if (cancelled) {
            host.CancelOnceInside();
        }
        void* result = nullptr;
        ASSERT_EQ(host.Join(&result), 0);
        // Tells the two endings apart: a cancelled thread yields PTHREAD_CANCELED, the other the
        // null pointer it gave to pthread_exit.
        EXPECT_EQ(result, cancelled ? PTHREAD_CANCELED : nullptr);

        // The terminal has to answer again before the next call, otherwise that call would fail
        // for lack of a reply and say nothing about the lock.
        m_sim.State().SetFaults({});
        auto next = std::async(std::launch::async, [&] {
            return m_dev.DX_SendCommandToTM(3, 129, 0, nullptr, nullptr, kPolls);
        });
        ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the lock was left held";
        // The drive may still be finishing the transfer the cancelled thread gave up (busy);
        // once it is done, the object works as before.
        const int32_t first = next.get();
        EXPECT_TRUE(first == DX_OK || (cancelled && first == DX_ERR_SEND)) << first;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // After the pause the busy result is no longer accepted: the object must work fully on the
        // same connection, without a reconnect.
        EXPECT_EQ(m_dev.DX_SendCommandToTM(3, 129, 0, nullptr, nullptr, kPolls), DX_OK);
    }
}

// While one object sits inside an operation, another object's operations go on.
TEST(Objects, NeverWaitForEachOther) {
    UmsSim first;
    UmsSim second;
    // Both images go into one list separated by a colon, so the two objects can connect side by
    // side, with a drive for each.
    first.SetDrives(first.Image() + ":" + second.Image());
    Device a;
    Device b;
    ASSERT_EQ(a.DX_ConnectUMS(1), DX_OK);
    ASSERT_EQ(b.DX_ConnectUMS(2), DX_OK);

    std::promise<void> bDone;
    // The promise is kept by the test and its shared future is copied into the handler: a waits on
    // it inside its read until b's command is done.
    auto bFinished = bDone.get_future().share();
    struct Waiter : CProgressWnd {
        std::shared_future<void> other;
        std::promise<void> inside;
        bool toldInside = false;
        bool sawOther = false;
        void SendMessage(uint32_t, uintptr_t wParam, intptr_t) override {
            if (wParam != 100) {
                // A promise can be fulfilled only once and a second set_value throws, so the flag
                // limits it to the first message.
                if (!toldInside) {
                    toldInside = true;
                    inside.set_value();
                }
                // The wait is bounded: if b were blocked by a, this would time out and leave
                // sawOther false, instead of the two waiting for each other for ever.
                sawOther = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            }
        }
    } waiter;
    waiter.other = bFinished;
    auto aInside = waiter.inside.get_future();
    std::vector<uint8_t> data(100);
    auto aRun = std::async(std::launch::async, [&] {
        return a.DX_ReadDataFromTM(1, 133, data.data(), 100, 0, nullptr, nullptr, kPolls, &waiter);
    });
    // b runs while a is inside its read.
    ASSERT_EQ(aInside.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(b.DX_SendCommandToTM(2, 129, 0, nullptr, nullptr, kPolls), DX_OK);
    // Lets a's read continue. The order is: a reports that it is inside, b runs its command, and
    // only then is a released.
    bDone.set_value();
    EXPECT_EQ(aRun.get(), DX_OK);
    EXPECT_TRUE(waiter.sawOther);
    a.DX_DisConnect();
    b.DX_DisConnect();
}

// A drive held by an object of another process is skipped; the next terminal drive is taken.
TEST(Objects, ASecondProcessTakesTheNextDrive) {
    UmsSim first;
    UmsSim second;
    first.SetDrives(first.Image() + ":" + second.Image());
    // Connected before the child starts and until after it ends, so the first drive in the list is
    // taken for as long as the child looks for one.
    Device holder;
    ASSERT_EQ(holder.DX_ConnectUMS(1), DX_OK);
    const int rc = InChild([] {
        Device other;
        // The child reports through its exit code: 1 when it could not connect, 2 when the command
        // failed, 0 when both worked.
        if (other.DX_ConnectUMS(9) != DX_OK) {
            return 1;
        }
        const int32_t r = other.DX_SendCommandToTM(9, 129, 0, nullptr, nullptr, kPolls);
        other.DX_DisConnect();
        return r == DX_OK ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    // The holder sent no command, so any entry here would mean that the child had reached the
    // drive it should have skipped.
    EXPECT_TRUE(first.State().Log().empty());
    ASSERT_EQ(second.State().Log().size(), 1U);
    EXPECT_EQ(second.State().Log()[0].deviceId, 9);
    holder.DX_DisConnect();
}

TEST(PortDefaults, BaudRateIsChangedOnlyWhenItDiffers) {
    TempDir dir;
    const std::string db = dir.File("ports.ini");
    ScopedEnv ports("DEVLINK_PORTS_FILE", db);
    // COM3 has a settings text and a device, COM4 a device only, and COM5 points to a path that
    // does not exist.
    WriteFile(db,
              "[Ports]\nCOM3:=19200,e,7,1\n[Devices]\nCOM3=/dev/null\nCOM4=/dev/null\n"
              "COM5=/nonexistent\n");
    Device dev;
    // The result is the rate that was set before the call. Asking for the current rate gives it
    // back and changes nothing.
    EXPECT_EQ(dev.SetCOMMBaudRate(3, 19200), 19200);
    EXPECT_EQ(ReadFile(db).find("115200"), std::string::npos);
    EXPECT_EQ(dev.SetCOMMBaudRate(3, 115200), 19200);
    // Returning 115200 proves that the previous call stored its rate: the chain runs 19200,
    // 115200, 9600, with each result one step behind.
    EXPECT_EQ(dev.SetCOMMBaudRate(3, 9600), 115200);
    EXPECT_EQ(dev.SetCOMMBaudRate(4, 38400), 9600);  // no settings text yet: 9600,n,8,1
    EXPECT_EQ(dev.SetCOMMBaudRate(4, 38400), 38400);
    // With no device behind the port there is no former rate to report, so the result is 0.
    EXPECT_EQ(dev.SetCOMMBaudRate(5, 9600), 0);
}
