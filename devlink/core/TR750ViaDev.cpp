// The device object: settings, configuration file, lock and link objects.
#include "TR750ViaDev.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/DeviceLock.h"
#include "core/DeviceSettings.h"
#include "core/Operation.h"
#include "net/NetLink.h"
#include "platform/MessagePump.h"
#include "platform/ObjectLock.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"
#include "serial/SerialLink.h"
#include "ums/UmsLink.h"

namespace {

constexpr int kLockNameAttempts = 16;

void CopyText(char* dest, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

}  // namespace

CTR750ViaDev::CTR750ViaDev(const char* iniFile) {
    devlink::AddState(this);
    InitializeFirstApp();
    devlink::DeviceSettings::Store(*this, devlink::HostSettings{});
    // A path that does not fit is not cut: that would read and later overwrite another file.
    if (iniFile != nullptr && std::strlen(iniFile) < sizeof m_szIniFile) {
        CopyText(m_szIniFile, sizeof m_szIniFile, iniFile);
        ReadConfiguration();
    }
}

CTR750ViaDev::~CTR750ViaDev() {
    if (m_szIniFile[0] != 0) {
        WriteConfiguration();
    }
    delete m_pSerialLink;
    m_pSerialLink = nullptr;
    delete m_pNetLink;
    m_pNetLink = nullptr;
    delete m_pUmsLink;
    m_pUmsLink = nullptr;
    CleanupLastApp();
    devlink::RemoveState(this);
}

void CTR750ViaDev::ReadConfiguration() {
    devlink::DeviceSettings::Store(*this,
                                   devlink::ReadHostSettings(platform::Profile(m_szIniFile)));
}

void CTR750ViaDev::WriteConfiguration() const {
    platform::Profile ini(m_szIniFile);
    devlink::WriteHostSettings(ini, devlink::DeviceSettings::Of(*this));
    // A destructor has no way to report a file it could not write; the settings stay as they were.
    (void)ini.Save();
}

int CTR750ViaDev::InitializeFirstApp() {
    // A name still in use (the counter was made afresh, or wrapped) is skipped for the next one.
    for (int attempt = 0; attempt < kLockNameAttempts && m_hMutex == nullptr; ++attempt) {
        const uint32_t n = platform::NextInstanceNumber();
        if (n == 0) {
            return 0;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s-%d", "mutx_TR750ATTEND", static_cast<int>(n));
        m_hMutex = platform::ObjectLock::Create(name).release();
    }
    return m_hMutex != nullptr ? 1 : 0;
}

int CTR750ViaDev::InitApp() {
    auto lock = platform::ObjectLock::Open("mutx_TR750ATTEND");
    if (!lock) {
        return 0;
    }
    delete m_hMutex;
    m_hMutex = lock.release();
    return 1;
}

int CTR750ViaDev::CleanupLastApp() {
    if (m_hMutex == nullptr) {
        return 0;
    }
    m_hMutex->Unlock();  // only when this thread holds it
    delete m_hMutex;
    m_hMutex = nullptr;
    return 1;
}

int CTR750ViaDev::CleanupApp() {
    if (m_hMutex == nullptr) {
        return 0;
    }
    delete m_hMutex;
    m_hMutex = nullptr;
    return 1;
}

platform::ObjectLock* CTR750ViaDev::FP_GetMutexHandle() {
    return m_hMutex;
}

void CTR750ViaDev::InnerCreateClass(int32_t type) {
    switch (type) {
        case CALL_SERIAL:
        case CALL_USBSERIAL:
            m_pSerialLink = new (std::nothrow) CSerialLink;
            break;
        case CALL_TCP:
        case CALL_UDP:
            m_pNetLink = new (std::nothrow) CNetLink;
            break;
        case CALL_UMS:
            m_pUmsLink = new (std::nothrow) CUmsLink;
            break;
        default:
            break;
    }
}

int32_t CTR750ViaDev::SetCOMMBaudRate(int32_t port, int32_t baud) {
    using platform::PortDatabase;
    const auto settings = PortDatabase::ReadDefaults(port);
    if (!settings) {
        return 0;
    }
    int32_t old = PortDatabase::BaudOf(*settings);
    // A text without a readable rate (empty, or garbled) leaves the port at the default rate, as
    // a port without a text; it is written afresh with the rate asked for, also when that is the
    // default, so that the first connect finds the same text as a second one would.
    const bool unreadable = old <= 0;
    if (unreadable) {
        old = PortDatabase::BaudOf(PortDatabase::kDefaultSettings);
    }
    if ((old != baud || unreadable) &&
        !PortDatabase::WriteDefaults(port, PortDatabase::WithBaud(*settings, baud))) {
        return -1;
    }
    return old;
}

void CTR750ViaDev::SetMessagePump(DxMessagePump pump, void* context) {
    platform::SetMessagePump(pump, context);
}

int32_t CTR750ViaDev::DX_GetLastFailure(dx_failure* failure) const {
    const devlink::ObjectState* state = devlink::StateOf(this);
    if (state == nullptr) {
        if (failure != nullptr) {
            *failure = dx_failure{};
        }
        return DX_CAUSE_NONE;
    }
    const std::lock_guard<std::mutex> hold(state->recordMutex);
    if (failure != nullptr) {
        *failure = state->record;
    }
    return state->record.cause;
}

void CTR750ViaDev::DX_CancelOperation() {
    devlink::ObjectState* state = devlink::StateOf(this);
    if (state == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> hold(state->runningMutex);
    if (state->running > 0) {
        state->interrupt.Set();
    }
}

void CTR750ViaDev::DX_SetTraceHook(dx_trace_fn hook, void* user) {
    devlink::ObjectState* state = devlink::StateOf(this);
    const LockGuard lock(m_hMutex);
    if (state != nullptr && lock.Held()) {
        state->hook = hook;
        state->hookUser = user;
    }
}
