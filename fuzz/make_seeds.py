#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (corpus/<target>/): a few small inputs each, a good
exchange or file and some that go wrong, laid out as the target's header comment describes.
The files are committed; run this again after changing an input layout."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def le32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def sum16(b):
    return le16(sum(b))


def piece8(b):
    return bytes([len(b)]) + b


def piece16(b):
    return le16(len(b)) + b


def texts(*parts):
    return b'\0'.join(p.encode('latin-1') if isinstance(p, str) else p for p in parts)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


# ---- serial line: command packets, acknowledgements, replies, data packets ----

def command_packet(dev, cmd, param=0, value=0, block=0xFFFF, length=0):
    p = bytes([0x55, 0xAA, dev, cmd]) + le32(param) + le16(value) + le16(block) + le16(length)
    return p + sum16(p)


def ack(dev):
    return bytes([0x5A, 0xA5, dev, 0x03, 0, 0])


def reply(dev, status=1, value=0):
    r = bytes([0xAA, 0x55, dev, status]) + le32(value)
    return r + sum16(r)


def data_packet(dev, data):
    p = bytes([0x55, 0xAA, dev]) + data
    return p + sum16(p)


def serial_exchange(op, dev, cmd, block, length, answers, small=0):
    head = bytes([1, op, dev, cmd, small, block - 1, length])
    return head + b''.join(piece8(a) for a in answers)


write('serial_link', 'settings_9600', b'\0' + b'9600,n,8,1')
write('serial_link', 'settings_odd_two_stop', b'\0' + b'56000,o,8,2')
write('serial_link', 'settings_bad_parity', b'\0' + b'115200,x,8,1')
write('serial_link', 'command', serial_exchange(0, 1, 129, 1, 0, [ack(1) + reply(1, 1, 7)]))
write('serial_link', 'command_bad_sum',
      serial_exchange(0, 1, 129, 1, 0, [ack(1) + reply(1)[:-1] + b'\0', ack(2), b'']))
write('serial_link', 'read',
      serial_exchange(1, 1, 133, 8, 16, [ack(1) + reply(1) + data_packet(1, bytes(range(8)))] * 2))
write('serial_link', 'write_small',
      serial_exchange(2, 1, 134, 8, 12, [ack(1) + reply(1), ack(1) + reply(1, 0)], small=1))

# ---- network: requests and replies ----

def net_reply(dev, status=1, value=0, seq=1, data=None):
    r = bytes([0xAA, 0x55, dev, status]) + le32(value) + le16(seq)
    return r + (b'\x55\xAA' + data if data is not None else b'')


def net_link(op, dev, cmd, block, length, answers):
    # One answer per request: a count byte, then that many datagrams.
    return bytes([op, dev, cmd, block - 1, length]) + b''.join(
        bytes([len(a)]) + b''.join(piece16(d) for d in a) for a in answers)


write('net_link', 'command', net_link(0, 1, 129, 1, 0, [[net_reply(1, value=7)]]))
write('net_link', 'stale_then_reply',
      net_link(0, 1, 129, 1, 0, [[net_reply(1, seq=9), b'\x5A' * 3 + net_reply(1, seq=1)]]))
write('net_link', 'read',
      net_link(1, 1, 133, 8, 16, [[net_reply(1, data=bytes(8), seq=1)],
                                  [net_reply(1, data=bytes(4), seq=2)]]))
write('net_link', 'write_refused', net_link(2, 1, 134, 8, 16, [[net_reply(1, 0, seq=1)]]))
# A reply that comes twice with sequence number 0: the copy is still waiting at the next request.
write('net_link', 'duplicate_any_sequence',
      net_link(1, 1, 133, 8, 16, [[net_reply(1, data=bytes(range(8)), seq=0)] * 2,
                                  [net_reply(1, data=bytes(range(8, 16)), seq=0)]]))


def net_request(dev, cmd, param=0, value=0, block=0xFFFF, length=0, seq=1, data=None):
    r = bytes([0x55, 0xAA, dev, cmd]) + le32(param) + le16(value) + le16(block) + le16(length)
    r += le16(seq)
    return r + (b'\x55\xAA' + data + b'\0\0' if data is not None else b'')


write('tmsim_net', 'tcp_requests',
      b'\0' + net_request(1, 129) + net_request(1, 133, block=0, length=32, seq=2)
      + net_request(1, 134, block=0, length=4, seq=3, data=b'abcd'))
write('tmsim_net', 'tcp_noise_and_partial',
      b'\0' + b'\x55\x12\x00' + net_request(1, 25, block=0, length=200, seq=4, data=b'x' * 10))
write('tmsim_net', 'udp_requests',
      b'\1' + piece16(net_request(1, 129)) + piece16(net_request(1, 11, block=0, length=64))
      + piece16(b'\x55\xAA\x01') + piece16(net_request(1, 25, block=0, length=2, data=b'zz')))

# ---- serial terminal: what the host sends ----

wake_up = bytes([0x55] + [0xAA] * 13 + [0xF7, 0x08])
write('tmsim_serial', 'command', b'\0' + command_packet(1, 129))
write('tmsim_serial', 'read', b'\0' + command_packet(1, 133, block=0, length=16))
write('tmsim_serial', 'write',
      b'\0' + command_packet(1, 134, block=0, length=4) + data_packet(1, b'abcd'))
write('tmsim_serial', 'noise_wake_up_power_off',
      b'\x01\x77' + b'\x55\x00\xAA' + wake_up + command_packet(1, 0x77) + command_packet(1, 129))
write('tmsim_serial', 'write_bad_data', b'\0' + command_packet(1, 25, block=0, length=3) + b'\x55')

# ---- USB disk: request and reply blocks ----

def ums_request_rest(dev, cmd, param=0, value=0, block=0, length=0, data=b''):
    # The block after its 55 AA mark; data starts at byte 512 of the block.
    head = bytes([dev, cmd]) + le32(param) + le16(value) + le16(block) + le16(length)
    return head + (bytes(510 - len(head)) + data if data else b'')


write('tmsim_ums', 'command', ums_request_rest(1, 129, block=0xFFFF))
write('tmsim_ums', 'read', ums_request_rest(1, 133, length=252))
write('tmsim_ums', 'write', ums_request_rest(1, 134, length=4, data=b'\x98\x32\x00\x01'))
write('tmsim_ums', 'read_far_chunk', ums_request_rest(1, 50, block=0x4000, length=1024))


def ums_reply(dev, status=1, value=0, data=b''):
    r = bytes([0xAA, 0x55, dev, status]) + le32(value)
    return r + (bytes(512 - len(r)) + data if data else b'')


def ums_link(op, dev, cmd, length, replies):
    return bytes([op, dev, cmd]) + le16(length) + b''.join(piece16(r) for r in replies)


write('ums_link', 'command', ums_link(0, 1, 129, 0, [ums_reply(1, value=7)]))
write('ums_link', 'read', ums_link(1, 1, 133, 16, [ums_reply(1, data=bytes(range(16)))]))
write('ums_link', 'write_refused', ums_link(2, 1, 134, 1100, [ums_reply(1), ums_reply(1, 0)]))
write('ums_link', 'not_a_reply', ums_link(0, 1, 129, 0, [b'\x55\xAA\x01', b'\xAA\x00']))

# ---- files and texts ----

net_config = bytearray(128)
net_config[32:36] = bytes([200, 1, 168, 192])
net_config[42:48] = bytes([0x00, 0x80, 0x10, 0x3A, 0xBC, 0x01])
net_config[48:52] = bytes([0, 255, 255, 255])
net_config[60:62] = le16(5005)
device_info = bytearray(252)
device_info[0:2] = b'\x98\x32'
device_info[4] = 1
device_info[20] = 10
device_info[24:37] = b'attend-server'
device_info[156:166] = b'TR750-0001'
device_info[188:198] = b'Front door'
device_info[220:252] = b'http://192.168.1.10/index.html\x1b\x7f'
write('tot_file', 'settings', bytes(net_config) + bytes(device_info))
write('tot_file', 'no_signature', bytes(380))
write('tot_file', 'short', bytes(net_config) + bytes(device_info[:100]))
write('tot_file', 'longer', bytes(net_config) + bytes(device_info) + b'trailing bytes')

write('setnode_values', 'accepted',
      texts('10.1.2.3', '255.255.255.0', '10.1.2.1', '129.006.15.28', '192.0.2.10',
            '00-80-10-3A-bc-01', 'TR750', 'Front door', 'attend.example.com', 'http://x/',
            '5005', '10'))
write('setnode_values', 'refused',
      texts('10.1.2', '256.1.1.1', ' 1.2.3.4', '1.2.3.4.', '-1.2.3.4', '00-80-10-3A-bc-1',
            'a' * 16, 'b' * 32, 'c' * 128, 'd' * 32, '0', '61', '12x'))

write('tmsim_state', 'state', json.dumps({
    'areas': {'133': '9832' + '00' * 4, '50': ''},
    'values': {'129': 7},
    'writes': {'51': 50},
}).encode())
write('tmsim_state', 'bad_hex', b'{"areas": {"1": "0g"}}')
write('tmsim_state', 'out_of_range', b'{"values": {"300": 1}, "writes": {"1": 256}}')
write('tmsim_state', 'not_an_object', b'[1, 2, {"areas": {}}]')

write('profile', 'configuration',
      texts('[TYPE]\nDEVICEID=3\nCOMMPORT=2\nBAUDRATE=115200\nIPADDRESS=10.0.0.1\n'
            'NETPORTNUM=5005\nTIMEOUT=9000\nCALLTYPE=2\n', 'TYPE', 'IPADDRESS', '192.168.0.9'))
write('profile', 'quotes_and_comments',
      texts('; settings\n[type]\n ipaddress = "10.0.0.2" \ntimeout=-5\ncommport=99\n[Other]\nx=1\n',
            'Ports', 'COM1:', "'9600,n,8,1'"))
write('profile', 'broken', texts('[TYPE\n=\nCALLTYPE\n[]\n==\n', '', '', ''))

write('port_database', 'listed',
      bytes([42]) + le16(38400)
      + texts('[Devices]\nCOM42=/dev/null\n[Ports]\nCOM42:=115200,n,8,1\n', '/dev/null',
              '/tmp/a.img:/tmp/b.img'))
write('port_database', 'new_device',
      bytes([1]) + le16(9600)
      + texts('[Devices]\nCOM1=/nonexistent\ncom2="/dev/ttyACM9"\n', '/dev/ttyACM0', ':'))
write('port_database', 'empty', bytes([0]) + le16(0) + texts('', '', ''))

# port number, baud rate, then the file, a section, a key and a value to write, a device to number
write('files', 'configuration',
      bytes([2]) + le16(19200)
      + texts('[TYPE]\r\nDEVICEID=3\r\nCOMMPORT=2\r\nBAUDRATE=115200\r\nIPADDRESS=10.0.0.1\r\n'
              'NETPORTNUM=5005\r\nNETPASSWORD=0\r\nTIMEOUT=9000\r\nCALLTYPE=2\r\n',
              'TYPE', 'CALLTYPE', '3', '/dev/null'))
write('files', 'ports',
      bytes([7]) + le16(9600)
      + texts('[Devices]\nCOM7=/dev/null\nCOM8=/dev/ttyACM3\n[Ports]\nCOM7:=57600,e,7,1\n',
              'Ports', 'COM8:', '115200,n,8,1', '/dev/ttyACM4'))
write('files', 'no_final_line_end',
      bytes([1]) + le16(38400) + texts('; kept\n[type]\ntimeout=-5', 'TYPE', 'TIMEOUT', '12000', ''))

write('usb_sysfs', 'usb_serial', texts('\x03' + '1-2', '601a', '0725', '0100', 'ttyACM0', 'cdc_acm'))
write('usb_sysfs', 'other_driver', texts('\x01' + '2-1', '0624', '2188', '', 'ttyUSB0', 'ftdi_sio'))
write('usb_sysfs', 'hub', texts('\x00' + 'usb1', '1d6b', '0002', '0515', '', ''))
write('usb_sysfs', 'odd_ids', texts('\x03' + '3-1', ' 3eb\n', '0x6119', '-1', '../tty', '..'))
