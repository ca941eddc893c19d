// The platform layer on the real machine: clock, profile files, locks and the shared counter,
// the list of raw drives, the port database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "platform/ObjectLock.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"
#include "platform/RawDrive.h"
#include "platform/Tick.h"

using testsupport::InChild;
using testsupport::InChildWithTmpfs;
using testsupport::kNoMountNamespace;
using testsupport::kNoSuchUser;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr int64_t kNsPerTick = 1'000'000;

// The clock the ticks count: steady_clock reads CLOCK_MONOTONIC on Linux.
int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Each sleep starts in the second half of a tick, where a sleep of a whole tick from the call
// would end at least half a tick past the boundary. A loaded machine only delays wake-ups, so the
// earliest of the measured ends shows where the sleep aims.
TEST(Tick, SleepUntilTickEndsOnTheNextBoundary) {
    int64_t leastLateNs = INT64_MAX;
    int measured = 0;
    // A loaded machine wakes every sleeper late for a while: sample until one sleep ends on time,
    // up to 2000 tries (a few seconds). A sleep that always ends a tick late never does.
    for (int i = 0; i < 2000 && (measured < 21 || leastLateNs >= kNsPerTick / 4); ++i) {
        const int64_t aim = (MonotonicNs() / kNsPerTick + 1) * kNsPerTick + kNsPerTick * 6 / 10;
        const timespec at{static_cast<time_t>(aim / 1'000'000'000),
                          static_cast<long>(aim % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        const int64_t before = MonotonicNs();
        const uint32_t start = platform::TickCount();
        platform::SleepUntilTick(start, 1);
        const int64_t after = MonotonicNs();
        EXPECT_GE(platform::TicksSince(start), 1U);  // never early
        // Only calls made in the second half of the tick that `start` names.
        if (static_cast<uint32_t>(before / kNsPerTick) != start ||
            before % kNsPerTick < kNsPerTick / 2) {
            continue;
        }
        ++measured;
        leastLateNs = std::min(leastLateNs, after - (before / kNsPerTick + 1) * kNsPerTick);
    }
    ASSERT_GE(measured, 5);
    EXPECT_LT(leastLateNs, kNsPerTick / 4) << "the sleep ends past the boundary it waits for";
}

TEST(Tick, ElapsedTicksSurviveTheWrap) {
    // Unsigned difference: 0xFFFFFFF0 to 0x10 is 32 ticks.
    EXPECT_EQ(static_cast<uint32_t>(0x10U - 0xFFFFFFF0U), 32U);
    const uint32_t start = platform::TickCount();
    platform::SleepMs(20);
    EXPECT_GE(platform::TicksSince(start), 20U);
    EXPECT_LT(platform::TicksSince(start), static_cast<uint32_t>(20 + testsupport::Slack(180)));
}

// The tests' upper time bounds leave out the time a busy machine keeps a thread waiting for a
// processor. Three threads spinning on one processor: each runs for about a third of the wall
// time, and never sleeping, waits for exactly the rest.
TEST(Stopwatch, LeavesOutTheTimeSpentWaitingForAProcessor) {
    if (access("/proc/thread-self/schedstat", R_OK) != 0) {
        GTEST_SKIP() << "the kernel keeps no run delay";
    }
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const auto spinFor = [](std::chrono::milliseconds wall) {
        const auto end = std::chrono::steady_clock::now() + wall;
        while (std::chrono::steady_clock::now() < end) {
        }
    };

    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::thread> rivals;
    rivals.reserve(2);
    for (int i = 0; i < 2; ++i) {
        rivals.emplace_back([&] {
            sched_setaffinity(0, sizeof one, &one);
            spinFor(std::chrono::milliseconds(400));
        });
    }
    const double cpuBefore = testsupport::CpuSeconds(RUSAGE_THREAD);
    const testsupport::Stopwatch watch;
    spinFor(std::chrono::milliseconds(300));
    const auto ranMs =
        static_cast<int64_t>((testsupport::CpuSeconds(RUSAGE_THREAD) - cpuBefore) * 1000);
    const int64_t wallMs = watch.Ms();
    const int64_t queuedMs = wallMs - watch.UnqueuedMs();
    for (std::thread& rival : rivals) {
        rival.join();
    }
    sched_setaffinity(0, sizeof allowed, &allowed);

    EXPECT_GT(queuedMs, ranMs) << "three spinners on one processor: each waits more than it runs";
    EXPECT_NEAR(queuedMs, wallMs - ranMs, 15);
}

TEST(Profile, ReadsWithTheWindowsReaderRules) {
    TempDir dir;
    const std::string file = dir.File("a.ini");
    WriteFile(file,
              "; settings\n"
              "[Type]\n"
              "DeviceId=12abc\n"
              "Negative=-7\n"
              "Letters=abc\n"
              "Spaced =  42  \n"
              "Quoted=\"192.168.0.9\"\n"
              "[Other]\n"
              "DEVICEID=99\n");
    const platform::Profile ini(file);
    EXPECT_TRUE(ini.WasRead());
    struct Case {
        const char* section;
        const char* key;
        int expected;
    } cases[] = {
        {"TYPE", "DEVICEID", 12},        {"type", "deviceid", 12},  {"TYPE", "NEGATIVE", -7},
        {"TYPE", "LETTERS", 0},          {"TYPE", "SPACED", 42},    {"TYPE", "MISSING", 5005},
        {"NOSECTION", "DEVICEID", 5005}, {"OTHER", "DeviceId", 99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.GetInt(c.section, c.key, 5005), c.expected) << c.section << "/" << c.key;
    }
    EXPECT_EQ(ini.GetString("TYPE", "QUOTED", ""), "192.168.0.9");
    EXPECT_EQ(ini.GetString("TYPE", "QUOTED", "", 3), "192");
    EXPECT_EQ(ini.GetString("TYPE", "ABSENT", "fallback"), "fallback");
}

TEST(Profile, MissingOrBrokenFileGivesDefaults) {
    TempDir dir;
    WriteFile(dir.File("broken.ini"), std::string("\x00\xff[[[=\n", 6));
    // A folder or a device where the file should be reads as no file at all.
    for (const std::string& path :
         {dir.File("absent.ini"), dir.File("broken.ini"), dir.File(""), std::string("/dev/zero")}) {
        const platform::Profile ini(path);
        EXPECT_EQ(ini.GetInt("TYPE", "DEVICEID", 3), 3) << path;
        EXPECT_EQ(ini.WasRead(), path == dir.File("broken.ini")) << path;
    }
}

TEST(Profile, WritingAKeyKeepsTheRestOfTheFile) {
    TempDir dir;
    const std::string file = dir.File("sub/a.ini");
    std::filesystem::create_directories(dir.File("sub"));
    WriteFile(file, "[Other]\nKeep=1\n[type]\ndeviceid=1\nExtra=x\n");
    platform::Profile ini(file);
    ini.SetInt("TYPE", "DEVICEID", 7);
    ini.SetString("TYPE", "IPADDRESS", "10.0.0.1");
    ASSERT_TRUE(ini.Save());

    const platform::Profile again(file);
    EXPECT_EQ(again.GetInt("Other", "Keep", 0), 1);
    EXPECT_EQ(again.GetInt("TYPE", "DEVICEID", 0), 7);
    EXPECT_EQ(again.GetString("TYPE", "EXTRA", ""), "x");
    EXPECT_EQ(again.GetString("TYPE", "IPADDRESS", ""), "10.0.0.1");
    // The replacement went through a rename: nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("sub")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Profile, SaveIntoAnUnwritablePlaceFails) {
    TempDir dir;
    WriteFile(dir.File("file"), "x");
    platform::Profile ini(dir.File("file/below/a.ini"));
    ini.SetInt("TYPE", "A", 1);
    EXPECT_FALSE(ini.Save());
}

// Two processes writing their own keys through profiles and a host program editing its own
// section by the same rule, all at once: at the end every update of each is there.
TEST(Profile, ConcurrentWritersLoseNoUpdate) {
    TempDir dir("/dev/shm");  // tmpfs: the many syncs cost nothing
    const std::string file = dir.File("shared.ini");
    WriteFile(file, "[A]\n[B]\n[Host]\n");
    constexpr int kUpdates = 1000;
    const std::string sections[] = {"A", "B", "Host"};
    std::vector<pid_t> writers;
    for (const std::string& section : sections) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kUpdates; ++i) {
                const std::string key = "K" + std::to_string(i);
                if (section == "Host") {
                    if (!testsupport::AppendLineAsHost(file, key + "=" + std::to_string(i))) {
                        _exit(1);
                    }
                    continue;
                }
                platform::Profile ini(file);
                ini.SetInt(section.c_str(), key.c_str(), i);
                if (!ini.Save()) {
                    _exit(2);
                }
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const platform::Profile after(file);
    for (const std::string& section : sections) {
        int kept = 0;
        for (int i = 0; i < kUpdates; ++i) {
            kept +=
                after.GetInt(section.c_str(), ("K" + std::to_string(i)).c_str(), -1) == i ? 1 : 0;
        }
        EXPECT_EQ(kept, kUpdates) << "updates of " << section << " kept";
    }
}

class ObjectLockTest : public ::testing::Test {
protected:
    std::string UniqueName() {
        return "devlink-test-lock-" + std::to_string(getpid()) + "-" + std::to_string(++m_next);
    }
    int m_next = 0;
};

TEST_F(ObjectLockTest, IsRecursiveForItsOwnerAndExcludesOthers) {
    auto lock = platform::ObjectLock::Create(UniqueName());
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->Lock());
    ASSERT_TRUE(lock->Lock());  // the owner gets in again

    std::atomic<bool> taken{false};
    std::thread other([&] {
        EXPECT_FALSE(lock->Unlock());  // not this thread's to release
        lock->Lock();
        taken = true;
        lock->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load()) << "released once, still held once";
    lock->Unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST_F(ObjectLockTest, OpensByNameAcrossProcessesAndSurvivesADeadOwner) {
    const std::string name = UniqueName();
    auto lock = platform::ObjectLock::Create(name);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(platform::ObjectLock::Open(name + "-absent"), nullptr);

    // A child takes the lock and dies holding it.
    ASSERT_EQ(InChild([&] {
                  // Dies as a crash would: holding the lock, its mapping still in place.
                  auto* opened = platform::ObjectLock::Open(name).release();
                  return opened != nullptr && opened->Lock() ? 0 : 1;
              }),
              0);
    auto taken = std::async(std::launch::async, [&] {
        const bool ok = lock->Lock();
        if (ok) {
            lock->Unlock();
        }
        return ok;
    });
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(taken.get());
}

TEST_F(ObjectLockTest, CreatorRemovesTheName) {
    const std::string name = UniqueName();
    platform::ObjectLock::Create(name).reset();
    EXPECT_EQ(platform::ObjectLock::Open(name), nullptr);
}

bool ObjectExists(const std::string& name) {
    return std::filesystem::exists(platform::ObjectLock::Folder() + "/" + name);
}

// A lock whose creator died without removing it is removed by the next lock created; a lock that
// is still open anywhere is never.
TEST_F(ObjectLockTest, LocksOfDeadProcessesAreRemovedLiveOnesKept) {
    const std::string dead = UniqueName();
    const std::string live = UniqueName();
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);
        auto lock = platform::ObjectLock::Create(live);
        const char ok = lock != nullptr ? 1 : 0;
        char byte = 0;
        _exit(write(ready[1], &ok, 1) == 1 && read(release[0], &byte, 1) >= 0 ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // Dies as a crash would: the lock created, never removed.
    ASSERT_EQ(
        InChild([&] { return platform::ObjectLock::Create(dead).release() != nullptr ? 0 : 1; }),
        0);
    // Another test process creating a lock now may remove the dead one first: either way it goes.
    EXPECT_TRUE(ObjectExists(live));

    auto mine = platform::ObjectLock::Create(UniqueName());
    ASSERT_NE(mine, nullptr);
    EXPECT_FALSE(ObjectExists(dead));
    EXPECT_TRUE(ObjectExists(live));
    EXPECT_NE(platform::ObjectLock::Open(live), nullptr);
    EXPECT_EQ(platform::ObjectLock::Create(live), nullptr);  // in use: not taken over

    close(release[1]);
    close(release[0]);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(status, 0);
    // The holder ended without removing it: now it is abandoned too.
    EXPECT_NE(platform::ObjectLock::Create(UniqueName()), nullptr);
    EXPECT_FALSE(ObjectExists(live));
    close(ready[0]);
    close(ready[1]);
}

// Another local user can neither reach this user's locks and counter nor, by taking the names
// first, keep this user from having locks.
TEST(ObjectLockUsers, AnotherUserCanNeitherReachNorBlockTheLocks) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users (uid " << testsupport::kOtherUser
                     << " and another)";
    }
    // This user's objects, closed to everyone else.
    const std::string name = "devlink-test-lock-" + std::to_string(getpid());
    auto lock = platform::ObjectLock::Create(name);
    ASSERT_NE(lock, nullptr);
    ASSERT_GT(platform::NextInstanceNumber(), 0U);
    const std::string folder = platform::ObjectLock::Folder();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(folder == "/dev/shm/mutx_TR750ATTEND.u0" ||
                (runtime != nullptr && folder == std::string(runtime) + "/mutx_TR750ATTEND"))
        << folder;
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(testsupport::InChildAs(
                  testsupport::kOtherUser,
                  [&] {
                      for (const std::string& path :
                           {folder + "/counter", folder + "/" + name, folder + "/planted"}) {
                          const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
                          if (fd >= 0 || errno != EACCES) {
                              return 1;
                          }
                      }
                      return 0;
                  }),
              0);

    // Another user takes the folder name of a user who has none yet: as a folder open to all
    // with a counter at its end and the first lock name in it, or as a link to its own folder.
    const uid_t victim = 200000 + static_cast<uid_t>(getpid() % 100000);
    const std::string squatted = "/dev/shm/mutx_TR750ATTEND.u" + std::to_string(victim);
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a link" : "a folder");
        TempDir spare;
        ASSERT_EQ(chmod(spare.Path().c_str(), 0777), 0);
        EXPECT_EQ(testsupport::InChildAs(
                      testsupport::kOtherUser,
                      [&] {
                          const std::string at = asLink ? spare.File("target") : squatted;
                          if (mkdir(at.c_str(), 0777) != 0 || chmod(at.c_str(), 0777) != 0 ||
                              (asLink && symlink(at.c_str(), squatted.c_str()) != 0)) {
                              return 1;
                          }
                          WriteFile(at + "/counter", std::string(4, '\xff'));
                          WriteFile(at + "/mutx_TR750ATTEND-1", "");
                          return chmod((at + "/counter").c_str(), 0666);
                      }),
                  0);
        EXPECT_EQ(
            testsupport::InChildAs(
                victim,
                [&] {
                    unsetenv("XDG_RUNTIME_DIR");
                    const uint32_t first = platform::NextInstanceNumber();
                    const uint32_t second = platform::NextInstanceNumber();
                    auto a =
                        platform::ObjectLock::Create("mutx_TR750ATTEND-" + std::to_string(first));
                    auto b =
                        platform::ObjectLock::Create("mutx_TR750ATTEND-" + std::to_string(second));
                    struct stat own {};
                    const std::string mine = platform::ObjectLock::Folder();
                    if (first == 0 || second != first + 1 || a == nullptr || b == nullptr ||
                        mine.rfind(squatted + ".", 0) != 0 || lstat(mine.c_str(), &own) != 0 ||
                        own.st_uid != victim || (own.st_mode & 0777) != 0700) {
                        return 1;
                    }
                    if (!(a->Lock() && a->Unlock())) {
                        return 2;
                    }
                    // The private folder goes with the last lock in it, not before.
                    a.reset();
                    if (!std::filesystem::is_directory(mine)) {
                        return 3;
                    }
                    b.reset();
                    return std::filesystem::exists(mine) ? 4 : 0;
                }),
            0);
        const std::string planted = asLink ? spare.File("target") : squatted;
        EXPECT_EQ(ReadFile(planted + "/counter"), std::string(4, '\xff'));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted),
                                std::filesystem::directory_iterator()),
                  2);
        std::error_code ec;
        std::filesystem::remove_all(squatted, ec);
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            if (entry.path().string().rfind(squatted + ".", 0) == 0) {
                std::filesystem::remove_all(entry.path(), ec);
            }
        }
    }
}

class DeviceWithLock : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::FP_GetMutexHandle;
};

// A user this process has opened no folder for, different for each `n`.
uid_t FreshUser(int n) {
    return 300000 + static_cast<uid_t>(getpid() % 100000) * 4 + static_cast<uid_t>(n);
}

std::string SharedMemoryFolderOf(uid_t user) {
    return "/dev/shm/mutx_TR750ATTEND.u" + std::to_string(user);
}

// Anyone may fill /dev/shm. A host constructing device objects then still gets them, without a
// lock while there is no space and with one again once there is; tmpfs answers a page only
// mapped, never reserved, with SIGBUS when it is first touched.
TEST(ObjectLockUsers, FullSharedMemoryFailsTheLockNotTheHost) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a full /dev/shm in a mount namespace of its own";
    }
    for (const bool folderExists : {false, true}) {
        SCOPED_TRACE(folderExists ? "the user's folder and counter exist" : "a new user");
        const uid_t user = FreshUser(folderExists ? 1 : 0);
        const std::string folder = SharedMemoryFolderOf(user);
        const int status = InChildWithTmpfs("/dev/shm", "size=64k,mode=1777", [&] {
            unsetenv("XDG_RUNTIME_DIR");
            if (folderExists) {
                if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), user, user) != 0) {
                    return 10;
                }
                WriteFile(folder + "/counter", std::string(4, '\0'));
                if (chown((folder + "/counter").c_str(), user, user) != 0) {
                    return 11;
                }
            }
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
                return kNoSuchUser;
            }
            testsupport::FillFileSystem("/dev/shm");
            {
                DeviceWithLock dev(nullptr);
                if (dev.FP_GetMutexHandle() != nullptr) {
                    return 2;
                }
                dev.DX_DisConnect(0);  // an operation without a lock does nothing
            }
            if (unlink("/dev/shm/filler") != 0) {
                return 12;
            }
            DeviceWithLock dev(nullptr);
            return dev.FP_GetMutexHandle() != nullptr ? 0 : 3;
        });
        if (status == kNoMountNamespace) {
            GTEST_SKIP() << "unshare(CLONE_NEWNS) or the tmpfs mount was refused";
        }
        EXPECT_EQ(status, 0) << "-1: the host was killed";
    }
}

// The runtime folder the session gives a user (/run/user/<uid>) holds the user's objects when it
// is the user's own and closed to others; otherwise the user's folder in /dev/shm does. Either
// way two processes of the user number their objects one after the other.
TEST(ObjectLockUsers, RuntimeFolderHoldsTheObjectsWhenItIsTheUsersOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a user with a runtime folder";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const uid_t user = FreshUser(2);
    const std::string shared = SharedMemoryFolderOf(user);
    struct Runtime {
        std::string path;
        uid_t owner;
        mode_t mode;
    };
    const Runtime own{dir.File("own"), user, 0700};
    const Runtime open{dir.File("open"), user, 0755};
    const Runtime others{dir.File("others"), 0, 0700};
    for (const Runtime* r : {&own, &open, &others}) {
        ASSERT_EQ(mkdir(r->path.c_str(), r->mode), 0);
        ASSERT_EQ(chown(r->path.c_str(), r->owner, r->owner), 0);
        ASSERT_EQ(chmod(r->path.c_str(), r->mode), 0);
    }
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::string expected;
    } cases[] = {
        {"the user's own, closed to others", own.path, own.path + "/mutx_TR750ATTEND"},
        {"the user's, open to others", open.path, shared},
        {"another user's", others.path, shared},
        {"not set", std::nullopt, shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
        int numbers[2];
        ASSERT_EQ(pipe(numbers), 0);
        for (int process = 0; process < 2; ++process) {
            EXPECT_EQ(testsupport::InChildAs(
                          user,
                          [&] {
                              DeviceWithLock dev(nullptr);
                              const platform::ObjectLock* lock = dev.FP_GetMutexHandle();
                              const std::string folder = platform::ObjectLock::Folder();
                              struct stat st {};
                              if (lock == nullptr || folder != c.expected ||
                                  lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                                  st.st_uid != user || (st.st_mode & 0777) != 0700) {
                                  return 1;
                              }
                              if (stat((folder + "/" + lock->Name()).c_str(), &st) != 0 ||
                                  (st.st_mode & 0777) != 0600) {
                                  return 2;
                              }
                              const int n = std::stoi(
                                  lock->Name().substr(std::string("mutx_TR750ATTEND-").size()));
                              return write(numbers[1], &n, sizeof n) == sizeof n ? 0 : 3;
                          }),
                      0)
                << "process " << process;
        }
        close(numbers[1]);
        int first = 0;
        int second = 0;
        EXPECT_EQ(read(numbers[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
        EXPECT_EQ(read(numbers[0], &second, sizeof second), static_cast<ssize_t>(sizeof second));
        EXPECT_EQ(second, first + 1);
        close(numbers[0]);
    }
    std::error_code ec;
    std::filesystem::remove_all(shared, ec);
}

TEST(InstanceCounter, GrowsAcrossProcesses) {
    const uint32_t first = platform::NextInstanceNumber();
    ASSERT_GT(first, 0U);
    const std::optional<uint32_t> childValue =
        testsupport::ValueFromChild<uint32_t>([] { return platform::NextInstanceNumber(); });
    ASSERT_TRUE(childValue.has_value());
    const uint32_t after = platform::NextInstanceNumber();
    EXPECT_GT(*childValue, first);
    EXPECT_GT(after, *childValue);
}

TEST(UmsDrivePaths, EnvironmentListNamesDrivesInOrder) {
    ScopedEnv env("DEVLINK_UMS_DRIVES", "/a.img:/b.img::/d.img");
    const auto drives = platform::UmsDrivePaths();
    ASSERT_EQ(drives.size(), 4U);
    EXPECT_EQ(drives[0], "/a.img");
    EXPECT_EQ(drives[1], "/b.img");
    EXPECT_EQ(drives[2], "");
    EXPECT_EQ(drives[3], "/d.img");
}

TEST(PortDatabase, SettingsTextAndDeviceNodes) {
    TempDir dir;
    ScopedEnv env("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    WriteFile(dir.File("ports.ini"),
              "[Ports]\nCOM3:=19200,e,7,2\n[Devices]\nCOM3=/dev/null\nCOM4=/dev/null\n"
              "COM5=/nonexistent/tty\n");
    using platform::PortDatabase;
    EXPECT_EQ(PortDatabase::ReadDefaults(3).value_or("none"), "19200,e,7,2");
    EXPECT_EQ(PortDatabase::ReadDefaults(4).value_or("none"), "9600,n,8,1");
    EXPECT_FALSE(PortDatabase::ReadDefaults(5).has_value());
    EXPECT_FALSE(PortDatabase::ReadDefaults(0).has_value());
    EXPECT_EQ(PortDatabase::DevicePath(7), "/dev/ttyS6");

    EXPECT_EQ(PortDatabase::BaudOf("19200,e,7,2"), 19200);
    EXPECT_EQ(PortDatabase::WithBaud("19200,e,7,2", 115200), "115200,e,7,2");
    EXPECT_EQ(PortDatabase::WithBaud("", 9600), "9600,n,8,1");
    EXPECT_EQ(PortDatabase::WithBaud("4800", 9600), "9600,n,8,1");

    ASSERT_TRUE(PortDatabase::WriteDefaults(4, "57600,n,8,1"));
    EXPECT_EQ(PortDatabase::ReadDefaults(4).value_or("none"), "57600,n,8,1");
    EXPECT_EQ(PortDatabase::ReadDefaults(3).value_or("none"), "19200,e,7,2");
}
