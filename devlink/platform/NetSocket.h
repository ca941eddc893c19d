// CNetSocket: one IPv4 socket of the network link, a connected TCP stream or a UDP socket, with
// timed sends and receives. A UDP socket takes datagrams from its peer's address and port only:
// it is connected to the peer once the peer is one address (not for the broadcast address), and
// every datagram from elsewhere is dropped.
//
// Every wait is a poll() on the time left before a deadline taken from the millisecond tick
// counter, so it ends on its limit and a reply after the limit is refused (or at once when the
// running operation is interrupted, platform/Interrupt.h); while it waits, the
// calling thread's message pump runs between polls (at least every 10 ms when a pump is
// installed), so a host window stays responsive. The pump may re-enter the library on the same
// thread: a nested Send or Receive on a busy object fails at once, and a Close from inside the
// pump ends the running wait with failure. The object itself must outlive the running call; the
// network link keeps it alive for that long.
//
// Results: Open calls answer 1 or 0; Send and Receive answer a byte count, 0 for every failure.
// Sockets are non-blocking and sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CNetSocket {
public:
    // Receives every datagram before it goes on the wire (destination in host byte order).
    // Answering true swallows it as if sent. Lets tests see where a datagram would go without
    // sending it anywhere but loopback.
    using DatagramSendHook = bool (*)(uint32_t address, uint16_t port, const void* data,
                                      size_t length);

    CNetSocket() = default;
    // Closes a socket still open, without the pause of Close.
    virtual ~CNetSocket();
    CNetSocket(const CNetSocket&) = delete;
    CNetSocket& operator=(const CNetSocket&) = delete;

    // Connects to dotted IPv4 text (never looked up as a host name), waiting at most timeLimit
    // ms for the peer to accept. 1 when connected; 0 on failure, with errno kept from the
    // failing call.
    int ConnectTcp(const char* address, int32_t port, uint32_t timeLimit);
    // A UDP socket for `address`: dotted text, a host name (resolved at every send) or empty
    // text for the broadcast address. Nothing is resolved here.
    int OpenUdp(const char* address, int32_t port);
    // Shuts the socket down and closes it, then pauses 100 ms (also when none was open).
    void Close();

    // TCP: sends all `length` bytes, waiting at most timeLimit ms in all for room.
    // UDP: one datagram to the peer, without waiting. 0 on failure or nested call.
    int Send(const void* data, int length, uint32_t timeLimit, int flags);
    // Waits at most timeLimit ms (0: no wait) for data, then takes what one receive gives.
    // UDP: only a datagram from the peer's address and port counts; anything else is dropped
    // and the wait goes on. 0 on failure, time-out, nested call or closed peer.
    int Receive(void* buffer, int size, uint32_t timeLimit, int flags);
    // UDP: drops every datagram already waiting, without waiting. Does nothing on a TCP socket,
    // a closed one or during a running call.
    void DiscardQueued();

    // True when the current time limit is used up (or is 0).
    bool IsTimedOut() const;
    // The errno of the system call that failed the last Send or Receive (ECONNRESET for a peer
    // that closed the stream); 0 when it failed by its limit, a close or an interrupt.
    int LastError() const { return m_nLastError; }

    bool IsOpen() const { return m_hSocket != -1; }
    bool IsBusy() const { return m_bBusy != 0; }
    bool IsDatagram() const { return m_bDatagram != 0; }
    int32_t Port() const { return m_nPort; }
    const std::string& Peer() const { return m_strPeer; }
    // The local port the socket is bound to (host byte order); 0 when none is open.
    uint16_t LocalPort() const;

    // Replaces the host name in `name` (a 256-byte buffer) by the dotted text of its first IPv4
    // address, zero-filled to 256 bytes; leaves it unchanged when the name does not resolve.
    // Blocks for as long as the system's resolver takes.
    static void ResolveHost(char* name);

    static void SetDatagramSendHook(DatagramSendHook hook);

private:
    enum class Wait { Ready, TimedOut, Closed, Failed, Interrupted };

    void StartTimer(uint32_t timeLimit);
    Wait WaitReady(short events);
    int FailOpen();
    int SendStream(const uint8_t* data, int length, int flags);
    int SendDatagram(const void* data, int length, int flags);
    int ReceiveStream(void* buffer, int size, uint32_t timeLimit, int flags);
    int ReceiveDatagram(void* buffer, int size, uint32_t timeLimit, int flags);
    bool ChooseDestination();
    // Connects the datagram socket to its destination where that is one address.
    void FilterBySender();

    std::string m_strPeer;
    uint32_t m_dwStartTick = 0;
    uint32_t m_dwTimeLimit = 0;
    int32_t m_nPort = 0;
    int32_t m_bDatagram = 0;
    int m_hSocket = -1;
    int32_t m_bBusy = 0;
    int m_nLastError = 0;
    // Counts closes, so that a wait notices one made by the pump even if the object was
    // reopened in the same pump call.
    uint32_t m_dwCloses = 0;
    // The datagram peer in network byte order: parsed once when the text is dotted, otherwise
    // looked up at every send. Replies are accepted from the last destination only.
    bool m_bPeerNumeric = false;
    uint32_t m_dwPeerAddress = 0;
    bool m_bHaveDestination = false;
    uint32_t m_dwDestAddress = 0;
    // The address the datagram socket is connected to, if it is.
    bool m_bConnected = false;
    uint32_t m_dwConnectedAddress = 0;
};
