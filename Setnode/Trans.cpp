/*
 * Runs each device operation as a connect, one library call and a disconnect. SendCommand,
 * ReadData and WriteData wrap their library call in a lambda and hand it to Operate, which does
 * the steps around it. Connect and Operate both write to m_LastFailure, and a later success does
 * not clear it.
 */
#include "Trans.h"

CTrans::CTrans(CMessageSink& messages) : m_Messages(messages) {}

// No connection is open between operations, so there is nothing to close here.
CTrans::~CTrans() = default;

int32_t CTrans::Connect() {
    // m_nDevNo stays 1 after a disconnect, so from the second connect on this calls the library
    // even when the previous operation has already disconnected.
    DisConnect();
    if (m_Dev.DX_ConnectUMS(1) != DX_OK) {
        dx_failure disk{};
        // Fetched before the USB attempt, whose own failure would become the last one.
        m_Dev.DX_GetLastFailure(&disk);
        if (m_Dev.DX_ConnectUSB(1) != DX_OK) {
            dx_failure& record = m_LastFailure.record;
            m_Dev.DX_GetLastFailure(&record);
            // Without a USB serial device, what kept the disk out is the better answer.
            if (record.cause == DX_CAUSE_ABSENT && disk.cause != DX_CAUSE_ABSENT) {
                record = disk;
            }
            return DX_ERR_CONNECT;
        }
    }
    m_nDevNo = 1;
    return DX_OK;
}

void CTrans::DisConnect() {
    if (m_nDevNo != 0) {
        m_Dev.DX_DisConnect(m_nDevNo);
    }
}

template <typename Call>
int32_t CTrans::Operate(const uint32_t* pParam, uint32_t* pReply, Call&& call) {
    if (Connect() != DX_OK) {
        // Connect has already filled the record; only the result is still to be set.
        m_LastFailure.result = DX_ERR_CONNECT;
        m_Messages.ShowDeviceFailure(m_LastFailure);
        return DX_ERR_CONNECT;
    }
    const uint32_t param = pParam != nullptr ? *pParam : 0;
    uint32_t reply = pReply != nullptr ? *pReply : 0;
    const int32_t result = call(param, &reply);
    if (result != DX_OK) {
        m_LastFailure.result = result;
        m_Dev.DX_GetLastFailure(&m_LastFailure.record);
        m_Messages.ShowDeviceFailure(m_LastFailure);
    }
    // The caller's reply changes only here, after any failure message has been shown.
    if (pReply != nullptr) {
        *pReply = reply;
    }
    DisConnect();
    return result;
}

int32_t CTrans::SendCommand(int32_t command, const uint32_t* pParam, uint32_t* pReply) {
    // m_nDevNo is read when the lambda runs, after Connect; taken earlier, it would still be 0 on
    // the first operation.
    return Operate(pParam, pReply, [&](uint32_t param, uint32_t* reply) {
        uint16_t status = 0;
        return m_Dev.DX_SendCommandToTM(m_nDevNo, command, param, &status, reply, 0);
    });
}

int32_t CTrans::Transfer(TransferCall call, int32_t command, const uint32_t* pParam,
                         uint32_t* pReply, void* buffer, uint32_t length) {
    return Operate(pParam, pReply, [&](uint32_t param, uint32_t* reply) {
        uint16_t status = 0;
        return (m_Dev.*call)(m_nDevNo, command, buffer, length, param, &status, reply, 0, nullptr);
    });
}

int32_t CTrans::ReadData(int32_t command, const uint32_t* pParam, uint32_t* pReply, void* buffer,
                         uint32_t length) {
    return Transfer(&CTR750ViaDev::DX_ReadDataFromTM, command, pParam, pReply, buffer, length);
}

int32_t CTrans::WriteData(int32_t command, const uint32_t* pParam, uint32_t* pReply, void* buffer,
                          uint32_t length) {
    return Transfer(&CTR750ViaDev::DX_WriteDataToTM, command, pParam, pReply, buffer, length);
}
