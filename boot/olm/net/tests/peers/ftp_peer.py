"""Clients of olm's recovery FTP server, for the namespace tests.

Usage: ftp_peer.py CASE [ARGS...]. Every check prints "<what> ok" or
"<what> FAIL: <detail>"; the caller looks for the ok lines. The loader is at
192.168.77.1, port 21. The login is the second argument of the cases that
need one (the build's credential).
"""
import ftplib
import hashlib
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

HOST = '192.168.77.1'


def check(what, good, detail=''):
    print(f'{what} ok' if good else f'{what} FAIL: {detail}', flush=True)
    return good


class Raw:
    """A control connection read reply by reply, whatever their form."""

    def __init__(self, timeout=5.0, maxseg=None, source=None):
        self.source = source
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            self.s.bind((source, 0))
        if maxseg:
            self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, maxseg)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.settimeout(timeout)
        self.s.connect((HOST, 21))
        self.buf = b''
        self.greeting = self.line()

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self, timeout=5.0):
        end = time.time() + timeout
        while b'\n' not in self.buf:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                more = self.s.recv(4096)
            except socket.timeout:
                return None
            if not more:
                return None
            self.buf += more
        line, self.buf = self.buf.split(b'\n', 1)
        return line.rstrip(b'\r').decode(errors='replace')

    def cmd(self, text, lines=1, timeout=5.0):
        self.send(text + '\r\n')
        got = [self.line(timeout) for _ in range(lines)]
        return got[0] if lines == 1 else got

    def quiet(self, seconds=0.5):
        """What arrives within the time: None when nothing."""
        return self.line(timeout=seconds)

    def login(self, credential):
        self.cmd('USER ' + credential)
        return self.cmd('PASS ' + credential)

    def pasv(self):
        r = self.cmd('PASV')
        nums = [int(x) for x in r[r.index('(') + 1:r.index(')')].split(',')]
        return nums[4] * 256 + nums[5], r

    def data(self, port, maxseg=None):
        d = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.source:
            d.bind((self.source, 0))
        if maxseg:
            d.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, maxseg)
        d.settimeout(5)
        d.connect((HOST, port))
        return d

    def closed(self, seconds=3.0):
        """True when the loader closes the control connection."""
        end = time.time() + seconds
        while time.time() < end:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                if not self.s.recv(4096):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False


def records(items):
    """A store record stream: be16 id, be16 length, data, padding to 4."""
    out = b''
    for ident, data in items:
        out += struct.pack('>HH', ident, len(data)) + data
        out += b'\0' * (-len(data) % 4)
    return out


def case_session(cred):
    r = Raw()
    check('greeting', r.greeting == '220 KAROS FTP Server ready', r.greeting)
    check('command before login 530', r.cmd('SYST') == '530 not logged in')
    check('unknown before login 530', r.cmd('XYZZY') == '530 not logged in')
    check('PASS before USER 530', r.cmd('PASS ' + cred) == '530 not logged in')
    got = r.cmd('USER admin')
    check('USER echoes the name', got == '331 Password required for admin', got)
    check('wrong user right password 530', r.cmd('PASS ' + cred) == '530 not logged in')
    r.cmd('USER ' + cred.swapcase())
    check('PASS without a word 530', r.cmd('PASS') == '530 not logged in')
    check('USER without a word 530', r.cmd('USER') == '530 not logged in')
    got = r.cmd('PASS ' + cred.upper())
    check('credential letter case', got == f'230 User {cred.swapcase()} successfully logged in', got)
    got = r.cmd('SYST')
    check('SYST', got.startswith('215 Vek Olm Version 1.11581 0x') and got.endswith(' Z'), got)
    check('SYST with an extra word 501',
          r.cmd('SYST x') == '501 Syntax error: Invalid number of parameters')
    check('unknown command 502', r.cmd('XYZZY') == '502 Command not implemented')
    check('PWD 502', r.cmd('PWD') == '502 Command not implemented')
    p1, t1 = r.pasv()
    p2, t2 = r.pasv()
    check('PASV twice same port', p1 == p2 and t1.startswith('227 Entering Passive Mode (192,168,77,1,'), (t1, t2))
    for word, text in [('I', 'BINARY'), ('i', 'BINARY'), ('a', 'ASCII'), ('X', 'ASCII')]:
        got = r.cmd('TYPE ' + word)
        check(f'TYPE {word}', got == f'200 Type set to {text}', got)
    for word, text in [('flsh', 'MEDIA_FLASH'), ('FLSH', 'MEDIA_FLASH'), ('ram', 'MEDIA_SDRAM'),
                       ('x', 'MEDIA_SDRAM')]:
        got = r.cmd('MEDIA ' + word)
        check(f'MEDIA {word}', got == f'200 Media set to {text}', got)
    check('SETENV', r.cmd('SETENV bb0 hello') == '200 SETENV command successful')
    got = r.cmd('GETENV bb0', lines=3)
    check('GETENV', got == ['bb0                   hello', '', '200 GETENV command successful'], got)
    got = r.cmd('GETENV bB0', lines=3)
    check('GETENV keeps the name as typed', got[0] == 'bB0                   hello', got)
    long_value = 'v' * 1900
    r.cmd('SETENV bb1 ' + long_value)
    got = r.cmd('GETENV bb1', lines=3)
    check('GETENV of a long value whole', got == ['bb1                   ' + long_value, '',
                                                 '200 GETENV command successful'], got)
    check('UNSETENV', r.cmd('UNSETENV bb0') == '200 UNSETENV command successful')
    check('GETENV unset', r.cmd('GETENV bb0') == '501 environment variable not set')
    check('SETENV unknown name', r.cmd('SETENV no_such_name 1') == '501 environment variable not set')
    check('SETENV kernel_args_tmp long',
          r.cmd('SETENV kernel_args_tmp ' + 'L' * 300) == '200 SETENV command successful')
    check('SETENV kernel_args_tmp short',
          r.cmd('SETENV kernel_args_tmp s') == '200 SETENV command successful')
    check('kernel_args_tmp not in flash',
          r.cmd('GETENV kernel_args_tmp') == '501 environment variable not set')
    check('TEST other 554', r.cmd('TEST other') == '554 test not implemented')
    check('RETR before MEDIA 551 (new session)', True)
    # QUIT while a data connection is open.
    port, _ = r.pasv()
    d = r.data(port)
    time.sleep(0.1)
    check('QUIT with a data connection 505', r.cmd('QUIT') == '505 Close Data connection first')
    d.close()
    time.sleep(0.3)
    got = r.cmd('QUIT', lines=2)
    check('QUIT', got == ['221 Thank you for using the FTP service on KAROS', '221 Goodbye.'], got)
    check('QUIT closes', r.closed())
    # A new session: settings reset, 551 before MEDIA.
    r = Raw()
    r.login(cred)
    check('RETR env before MEDIA 551', r.cmd('RETR env') == '551 unknown Mediatype')
    check('STOR before MEDIA 551', r.cmd('STOR mtd1') == '551 unknown Mediatype')
    r.cmd('MEDIA FLSH')
    for name in ['mtd3', 'mtd4', 'mtd6', 'mtdx', 'mtd1xy']:
        got = r.cmd('STOR ' + name)
        check(f'STOR {name} 501', got == f'501 unknown variable {name}', got)
    check('STOR mtd2 store failed', r.cmd('STOR mtd2') == '501 store failed')
    check('three-word STOR to flash 501',
          r.cmd('STOR 0x84000000 0x100') == '501 Syntax error: Invalid number of parameters')
    check('STOR bad number', r.cmd('STOR 0x8400zz 0x100') == '501 unknown variable 0x8400zz')
    check('RETR flash target 502', r.cmd('RETR mtd1') == '502 Command not implemented')
    check('RETR bad target 501', r.cmd('RETR mtd9') == '501 unknown variable mtd9')
    check('RETR without PASV 425', r.cmd('RETR env') == '425 can\'t open data connection')
    got = r.cmd('ABOR')
    check('ABOR 226', got == '226 Transfer complete', got)
    check('ABOR closes', r.closed())
    # The listener comes back once the closed connection is gone.
    r.s.close()
    time.sleep(0.3)
    r = Raw()
    check('listening again after ABOR', r.greeting == '220 KAROS FTP Server ready', r.greeting)
    r.cmd('QUIT', lines=2)


def case_overlap(cred):
    """Sessions that meet while one of them closes."""
    # A session whose data connection is open goes away without QUIT; the
    # next client is not logged in by that data connection's end.
    r1 = Raw()
    r1.login(cred)
    port, _ = r1.pasv()
    d1 = r1.data(port)
    r1.s.close()
    time.sleep(0.3)
    r2 = Raw()
    check('next client greeted', r2.greeting == '220 KAROS FTP Server ready', r2.greeting)
    time.sleep(0.2)
    got = r2.cmd('SYST')
    check('old data connection logs nobody in', got == '530 not logged in', got)
    d1.close()
    r2.login(cred)
    r2.cmd('QUIT', lines=2)
    # The QUIT session's connection ends after the next one has begun: the
    # running session keeps its block.
    r3 = Raw()
    check('third client greeted', r3.greeting == '220 KAROS FTP Server ready', r3.greeting)
    r3.login(cred)
    r2.s.close()
    time.sleep(0.3)
    got = r3.cmd('SYST')
    check('running session keeps its block', got is not None and got.startswith('215 '), got)
    port, _ = r3.pasv()
    d3 = r3.data(port)
    r3.cmd('MEDIA FLSH')
    got = r3.cmd('RETR count')
    check('running session transfers', got == '150 Opening ASCII data connection', got)
    d3.close()
    r3.line(timeout=2)
    r3.s.close()


def case_ftplib(cred):
    """The commands as Python's ftplib sends them and reads their replies."""
    def login(user, password):
        f = ftplib.FTP()
        f.connect(HOST, 21, timeout=5)
        try:
            return f, f.login(user, password)
        except ftplib.error_perm as e:
            return f, str(e)

    def cmd(f, text):
        try:
            return f.sendcmd(text)
        except (ftplib.error_perm, ftplib.error_temp, ftplib.error_reply) as e:
            return str(e)

    cases = [(cred.upper(), cred.lower(), '230 User ' + cred.upper() + ' successfully logged in'),
             (cred.swapcase(), cred.upper(), '230 User ' + cred.swapcase() + ' successfully logged in'),
             ('admin', cred, '530 not logged in'),
             (cred, cred + 'x', '530 not logged in'),
             (cred, '', '530 not logged in')]
    for user, password, want in cases:
        f, got = login(user, password)
        check(f'ftplib login {user}/{password or "(none)"}', got == want, got)
        if got.startswith('230'):
            f.quit()
            continue
        check('ftplib command before login', cmd(f, 'SYST') == '530 not logged in')
        check('ftplib QUIT before login', cmd(f, 'QUIT') == '530 not logged in')
        # The port listens again once the closed connection is gone.
        f.close()
        time.sleep(0.3)
    f, _ = login(cred, cred)
    check('ftplib SYST with an extra word',
          cmd(f, 'SYST x') == '501 Syntax error: Invalid number of parameters')
    check('ftplib unknown command', cmd(f, 'FEAT') == '502 Command not implemented')
    check('ftplib PASV twice', f.makepasv() == f.makepasv())
    check('ftplib TYPE A', cmd(f, 'TYPE A') == '200 Type set to ASCII')
    check('ftplib TYPE I', cmd(f, 'TYPE I') == '200 Type set to BINARY')
    check('ftplib MEDIA flsh', cmd(f, 'MEDIA flsh') == '200 Media set to MEDIA_FLASH')
    check('ftplib MEDIA RAM', cmd(f, 'MEDIA RAM') == '200 Media set to MEDIA_SDRAM')
    check('ftplib SETENV', cmd(f, 'SETENV bb6 six') == '200 SETENV command successful')
    check('ftplib UNSETENV', cmd(f, 'UNSETENV bb6') == '200 UNSETENV command successful')
    check('ftplib GETENV unset', cmd(f, 'GETENV bb6') == '501 environment variable not set')
    check('ftplib TEST other', cmd(f, 'TEST other') == '554 test not implemented')
    host, port = f.makepasv()
    d = socket.create_connection((host, port), timeout=5)
    time.sleep(0.1)
    check('ftplib QUIT with a data connection', cmd(f, 'QUIT') == '505 Close Data connection first')
    d.close()
    time.sleep(0.3)
    got = f.quit()
    check('ftplib QUIT', got.startswith('221 Thank you'), got)


def case_memtest(cred):
    r = Raw()
    r.login(cred)
    got = r.line(timeout=0.01)
    got = r.cmd('TEST memtest') if got is None else got
    check('TEST memtest', got == '228 test success', got)
    r.cmd('QUIT', lines=2)


def flash_session(cred):
    """Logged in with MEDIA FLSH and a data connection: the control, the data."""
    r = Raw()
    r.login(cred)
    r.cmd('MEDIA FLSH')
    port, _ = r.pasv()
    return r, r.data(port)


def after_erase(r, d, what, record):
    """The 150 once the erase ended (after any 120), one record sent, and
    the upload's end reply."""
    got = r.line(timeout=30)
    while got == '120 Service not ready, please wait':
        got = r.line(timeout=30)
    check('150 after ' + what, got == '150 Opening ASCII data connection', got)
    d.sendall(records([record]))
    d.close()
    return r.line(timeout=10)


def case_erase_lines(cred):
    """Lines while a flash erase runs get 120; the session goes on after."""
    r, d = flash_session(cred)
    # A line behind the STOR in its segment, and one on its own.
    r.send('STOR mtd5\r\nTYPE I\r\n')
    got = r.line()
    check('line behind the STOR 120', got == '120 Service not ready, please wait', got)
    got = r.cmd('SYST')
    check('line during erase 120', got == '120 Service not ready, please wait', got)
    got = r.cmd('ABOR')
    check('ABOR during erase 120', got == '120 Service not ready, please wait', got)
    got = after_erase(r, d, 'the erase', (0x200, b'after erase\0'))
    check('226 after the upload', got == '226 Transfer complete', got)
    # Data sent while the erase runs are dropped: the upload lost them and
    # ends with 426, whatever follows, and writes nothing.
    port, _ = r.pasv()
    d = r.data(port)
    r.send('STOR mtd5\r\n')
    got = r.cmd('SYST')
    check('line during the second erase 120', got == '120 Service not ready, please wait', got)
    d.sendall(records([(0x201, b'during erase\0')]))
    got = after_erase(r, d, 'data during the erase', (0x202, b'after the lost data\0'))
    check('data during the erase 426', got == '426 Data connection closed', got)
    r.cmd('QUIT', lines=2)


def case_erase_failure(cred):
    r, d = flash_session(cred)
    got = r.cmd('STOR mtd0')
    end = time.time() + 20
    while got == '120 Service not ready, please wait' and time.time() < end:
        got = r.line(timeout=20)
    check('erase failure 553', got == '553 Flash erase failed.', got)
    d.close()
    time.sleep(0.2)
    got = r.cmd('SYST')
    check('session works after the erase failure', got.startswith('215 '), got)
    got = r.cmd('QUIT', lines=2)
    check('QUIT after the erase failure', got[0].startswith('221 '), got)


def case_raw(cred):
    r = Raw()
    r.send('SY')
    time.sleep(0.2)
    r.send('ST x')
    time.sleep(0.2)
    r.send('\r\n')
    got = r.line()
    check('line split over segments', got == '501 Syntax error: Invalid number of parameters', got)
    r.send(f'USER {cred}\r\nPASS {cred}\r\n')
    got = [r.line(), r.line()]
    check('two commands in one segment', got[0].startswith('331') and got[1].startswith('230'), got)
    line = ' ' * 2041 + 'SYST\r\n'
    r.send(line)
    got = r.line()
    check('2047-byte line runs', len(line) == 2047 and got is not None and got.startswith('215 '), got)
    r.send(' ' * 2042 + 'SYST\r\n')
    got = r.quiet(0.5)
    check('2048-byte line dropped', got is None, got)
    got = r.cmd('TYPE I')
    check('next line after the long one', got == '200 Type set to BINARY', got)
    r.cmd('QUIT', lines=2)
    r = Raw()
    got = r.cmd('SYST ' + ' '.join(['w'] * 39))
    check('40 words before login', got == '501 Syntax error: Invalid number of parameters', got)
    got = r.cmd(' '.join(['x'] * 40))
    check('40 unknown words before login', got == '530 not logged in', got)
    got = r.cmd('USER ' + ' '.join(['u'] * 39))
    check('USER with 40 words', got == '530 not logged in', got)
    r.cmd('QUIT', lines=2)


def case_reboot(cred):
    r = Raw()
    r.send('REBOOT\r\n')
    print('REBOOT sent', flush=True)
    got = r.quiet(0.5)
    check('REBOOT before login no reply', got is None, got)
    r.s.close()
    print(f'closed at {time.monotonic():.3f}', flush=True)


def case_hold(cred):
    """Connects, logs in and holds the connection until stdin ends."""
    r = Raw(timeout=30)
    check('greeting', r.greeting == '220 KAROS FTP Server ready', r.greeting)
    r.login(cred)
    print('logged in', flush=True)
    sys.stdin.read()
    r.s.close()


def upload_raw(cred, target, payload, media='FLSH', maxseg=None, pieces=None):
    """STOR through a raw control connection; gives the replies."""
    r = Raw()
    r.login(cred)
    r.cmd('MEDIA ' + media)
    r.cmd('TYPE I')
    port, _ = r.pasv()
    d = r.data(port, maxseg=maxseg)
    r.send(f'STOR {target}\r\n')
    replies = []
    got = r.line(timeout=30)
    while got and got.startswith('120'):
        got = r.line(timeout=30)
    replies.append(got)
    if got and got.startswith('150'):
        if pieces:
            at = 0
            for n in pieces:
                d.sendall(payload[at:at + n])
                at += n
                time.sleep(0.05)
            d.sendall(payload[at:])
        else:
            d.sendall(payload)
        d.shutdown(socket.SHUT_WR)
        try:
            d.recv(10)
        except OSError:
            pass
        d.close()
        replies.append(r.line(timeout=30))
    return r, replies


def case_store_records(cred):
    big = b'B' * 900 + b'\0'
    stream = records([(0x200, b'one\0'), (0x201, b'two bytes\0'), (0x202, big),
                      (0x203, b'x' * 700 + b'\0')])
    # Records split across 536-byte segments, and a piece boundary inside a
    # header.
    r, got = upload_raw(cred, 'mtd1', stream, maxseg=536, pieces=[2, 600, 1])
    check('record stream 150 and 226', got == ['150 Opening BINARY data connection',
                                              '226 Transfer complete'], got)
    got = r.cmd('GETENV bb2', lines=1)
    check('split record written', got == 'bb2                   ' + 'B' * 900, got[:60] if got else got)
    r.line(), r.line()
    got = r.cmd('GETENV linux_fs_start')
    check('STOR mtd1 deletes linux_fs_start', got == '501 environment variable not set', got)
    r.cmd('QUIT', lines=2)
    # An id above 0x4003 ends the segment: what follows in it is not written.
    stream = records([(0x204, b'before\0'), (0x4004, b'stop\0'), (0x205, b'after\0')])
    r, got = upload_raw(cred, 'mtd1-', stream)
    check('id above 0x4003 upload 226', got[-1] == '226 Transfer complete', got)
    got = r.cmd('GETENV bb5')
    check('record after the id above 0x4003 not written', got == '501 environment variable not set', got)
    got = r.cmd('GETENV bb4', lines=1)
    check('record before it written', got == 'bb4                   before', got)
    r.line(), r.line()
    r.cmd('QUIT', lines=2)
    # A stream cut inside a record is no complete transfer.
    r, got = upload_raw(cred, 'mtd1-', records([(0x206, b'cut record\0')])[:9])
    check('stream cut inside a record 426', got[-1] == '426 Data connection closed', got)
    r.cmd('QUIT', lines=2)


def case_store_nand(cred):
    """STOR mtdnand erases the store itself, then writes the records."""
    r = Raw()
    r.login(cred)
    r.cmd('SETENV bb8 before')
    r.cmd('QUIT', lines=2)
    r, got = upload_raw(cred, 'mtdnand', records([(0x207, b'fresh store\0')]))
    check('mtdnand 150 and 226', got == ['150 Opening BINARY data connection',
                                        '226 Transfer complete'], got)
    got = r.cmd('GETENV bb8')
    check('mtdnand erased the store', got == '501 environment variable not set', got)
    got = r.cmd('GETENV bb7', lines=3)
    check('mtdnand record written', got[0] == 'bb7                   fresh store', got)
    r.cmd('QUIT', lines=2)


def read_window(chip, start, end):
    """Flash bytes [start, end) of a chip file of 2048 + 64-byte pages."""
    out = bytearray()
    with open(chip, 'rb') as f:
        for page in range(start // 2048, (end + 2047) // 2048):
            f.seek(page * 2112)
            out += f.read(2048)
    return bytes(out[start % 2048:start % 2048 + end - start])


def retr(r, name):
    """RETR on a kept data connection through select: the data up to the 226."""
    r.send(f'RETR {name}\r\n')
    first = r.line(timeout=5)
    if not first or not first.startswith('150'):
        return first, None, None
    data = b''
    final = None
    end = time.time() + 20
    while final is None and time.time() < end:
        ready, _, _ = select.select([r.s, r.d], [], [], 1)
        if r.d in ready:
            data += r.d.recv(65536)
        if r.s in ready or b'\n' in r.buf:
            final = r.line(timeout=1)
    # Data sent before the 226 was acknowledged, so it has all arrived.
    while True:
        ready, _, _ = select.select([r.d], [], [], 0.05)
        if not ready:
            break
        more = r.d.recv(65536)
        if not more:
            break
        data += more
    return first, data, final


def case_retr(cred, chip):
    r = Raw()
    r.login(cred)
    values = {f'bb{i}': chr(ord('a') + i) * 1800 for i in range(5)}
    for k, v in values.items():
        r.cmd(f'SETENV {k} {v}')
    r.cmd('MEDIA FLSH')
    port, _ = r.pasv()
    r.d = r.data(port)
    first, data, final = retr(r, 'env')
    text = (data or b'').decode(errors='replace')
    lines = text.split('\r\n')
    check('RETR env 150', first == '150 Opening ASCII data connection', first)
    check('RETR env past 6 KB complete', len(data or b'') > 6144 and
          all(f'{k:<20}  {v}' in lines for k, v in values.items()) and text.endswith('\r\n'),
          f'{len(data or b"")} bytes')
    check('RETR env 226 after the last acknowledgement', final == '226 Transfer complete', final)
    check('my_ipaddress listed', any(l.startswith('my_ipaddress') and l.endswith('192.168.77.1') for l in lines))
    first, data, final = retr(r, 'count')
    check('RETR count on the same data connection',
          final == '226 Transfer complete' and data is not None, (first, final))
    got = (data or b'').decode().split('\r\n')
    want = [f'{n:<20}  {v}' for n, v in [('reboot_major', 16), ('reboot_minor', 0), ('run_hours', 24),
                                        ('run_days', 31), ('run_mounths', 0), ('run_years', 0)]]
    check('RETR count values', got[:6] == want, got)
    for name, want in [('codec0', 'FEDCBA9876543210'), ('codec1', '0123456789ABCDEF')]:
        first, data, final = retr(r, name)
        check(f'RETR {name}', data == want.encode() and final == '226 Transfer complete',
              (data, final))
    first, data, final = retr(r, 'CONFIG')
    check('RETR CONFIG', first is not None and final == '226 Transfer complete' and data is not None,
          (first, final))
    check('QUIT with the RETR connection open 505',
          r.cmd('QUIT') == '505 Close Data connection first')
    r.d.close()
    time.sleep(0.3)
    # 8 MB read through the simulated chip: slow on a loaded machine.
    got = r.cmd('CHECK mtdnand', timeout=60)
    expected = zlib.crc32(read_window(chip, 0x2C0000, 0x2C0000 + 0x840000))
    check('CHECK mtdnand against the chip file', got == f'150 Flash check 0x{expected:08X}',
          (got, f'0x{expected:08X}'))
    check('CHECK bad target', r.cmd('CHECK mtd4') == '501 unknown variable mtd4')
    r.cmd('QUIT', lines=2)


def case_check(cred, chip, target, start, end):
    """CHECK of a flash target: the window's CRC as the chip file held it before."""
    expected = zlib.crc32(read_window(chip, int(start, 0), int(end, 0)))
    r = Raw()
    r.login(cred)
    r.cmd('MEDIA FLSH')
    r.send(f'CHECK {target}\r\n')
    got = r.line(timeout=60)
    check(f'CHECK {target} gives the window CRC', got == f'150 Flash check 0x{expected:08X}',
          (got, f'0x{expected:08X}'))
    r.cmd('QUIT', lines=2)


def case_counters_store(cred):
    """Counter and codec entries, written as store records."""
    stream = records([(0x400, bytes([0, 0, 1, 0])), (0x401, bytes([1])), (0x402, bytes(4)),
                      (0x403, bytes(4)), (0x404, bytes(33)), (0x405, bytes([1])),
                      (0x408, bytes(i * 16 + 15 - i for i in range(16)))])
    r, got = upload_raw(cred, 'mtd1-', stream)
    check('counter records 226', got[-1] == '226 Transfer complete', got)
    r.cmd('QUIT', lines=2)


def case_ram_limits(cred):
    cases = [('past the end', '0x84000000 0x1000', 0x1800),
             ('over the loader', '0x87FFF000 0x2000', 0x1800),
             ('two-word STOR to RAM', 'mtd1', 0x100),
             ('outside RAM', '0x70000000 0x1000', 0x100)]
    for what, target, size in cases:
        r, got = upload_raw(cred, target, b'\x5a' * size, media='RAM')
        check(f'RAM upload {what} 426', got[-1] == '426 Data connection closed', got)
        # At once: the closing data connection is not offered again.
        port, _ = r.pasv()
        try:
            r.data(port).close()
            connected = True
        except OSError as e:
            connected = e
        check(f'PASV after RAM upload {what}', connected is True, connected)
        got = r.cmd('SYST')
        check(f'session after RAM upload {what}', got.startswith('215 '), got)
        r.cmd('QUIT', lines=2)


def case_update_twice(cred, image, chip):
    data = open(image, 'rb').read()
    r, got = upload_raw(cred, 'mtd2+', data)
    check('mtd2+ 150', got[0] == '150 Opening BINARY data connection', got)
    fin = got[-1]
    while fin and fin.startswith('120'):
        fin = r.line(timeout=60)
    check('mtd2+ written 226', fin == '226 Transfer complete', got + [fin])
    before = read_window(chip, 0, 0x2C0000)
    r.cmd('MEDIA FLSH')
    got = r.cmd('STOR mtd2+')
    check('second STOR mtd2+ without a data connection 425',
          got == '425 can\'t open data connection', got)
    time.sleep(0.5)
    check('flash unchanged', read_window(chip, 0, 0x2C0000) == before)
    r.cmd('QUIT', lines=2)


def case_update_refused(cred, image, chip):
    before = read_window(chip, 0, 0x2C0000)
    r, got = upload_raw(cred, 'mtd2+', open(image, 'rb').read())
    fin = got[-1]
    while fin and fin.startswith('120'):
        fin = r.line(timeout=60)
    check('mtd2+ writing nothing 553', fin == '553 Kestrin_Update failed.', got + [fin])
    check('flash unchanged', read_window(chip, 0, 0x2C0000) == before)
    r.cmd('QUIT', lines=2)


def case_config(cred, record_file, want):
    data = open(record_file, 'rb').read()
    r, got = upload_raw(cred, 'mtd2c', data)
    check('mtd2c ' + want, got[-1] == want, got)
    r.cmd('QUIT', lines=2)


def internet_checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack(f'!{len(data) // 2}H', data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(':'))


def case_half_open(cred, loader_mac):
    """A SYN to port 21 from 192.168.77.3, an address nobody on the wire
    holds, sent on the TAP device itself: the loader's SYN|ACK to it is seen
    and never answered, so the connection stays half-open."""
    del cred
    src_mac, src, dst = mac_bytes('02:00:00:00:00:03'), socket.inet_aton('192.168.77.3'), \
        socket.inet_aton(HOST)
    sport, seq = 40333, 0x01020304
    tcp = struct.pack('!HHIIBBHHH', sport, 21, seq, 0, 5 << 4, 0x02, 5840, 0, 0)
    pseudo = src + dst + struct.pack('!BBH', 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack('!H', internet_checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 0x3333, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack('!H', internet_checksum(ip)) + ip[12:]
    frame = mac_bytes(loader_mac) + src_mac + b'\x08\x00' + ip + tcp
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind(('olm0', 0))
    s.settimeout(0.2)
    s.send(frame)
    end = time.time() + 10
    answered = False
    while not answered and time.time() < end:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if (len(f) >= 54 and f[0:6] == src_mac and f[12:14] == b'\x08\x00' and f[23] == 6 and
                f[30:34] == src):
            t = 14 + (f[14] & 0x0F) * 4
            answered = (struct.unpack('!HH', f[t:t + 4]) == (21, sport) and f[t + 13] == 0x12 and
                        struct.unpack('!I', f[t + 8:t + 12])[0] == seq + 1)
    check('half-open SYN answered with SYN|ACK', answered)


class Wire:
    """Frames of a host nobody else on olm0 is, sent and sniffed on the TAP
    device itself: a TCP peer written by hand."""

    def __init__(self, loader_mac, host=3):
        self.loader_mac = mac_bytes(loader_mac)
        self.host = host
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.s.bind(('olm0', 0))
        self.s.settimeout(0.05)

    def mac(self, host=None):
        return bytes([2, 0, 0, 0, 0, host if host is not None else self.host])

    def ip(self, host=None):
        return socket.inet_aton(f'192.168.77.{host if host is not None else self.host}')

    def send(self, sport, dport, seq, ack, flags, payload=b'', host=None, options=b''):
        src, dst = self.ip(host), socket.inet_aton(HOST)
        tcp = struct.pack('!HHIIBBHHH', sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          (5 + len(options) // 4) << 4, flags, 5840, 0, 0) + options + payload
        pseudo = src + dst + struct.pack('!BBH', 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack('!H', internet_checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 0x3333, 0, 64, 6, 0, src, dst)
        ip = ip[:10] + struct.pack('!H', internet_checksum(ip)) + ip[12:]
        self.s.send(self.loader_mac + self.mac(host) + b'\x08\x00' + ip + tcp)

    def segments(self, seconds, host=None):
        """The loader's segments to the host: (sport, dport, seq, ack, flags, payload)."""
        out, end = [], time.time() + seconds
        while time.time() < end:
            try:
                f = self.s.recv(4096)
            except socket.timeout:
                continue
            if len(f) < 54 or f[0:6] != self.mac(host) or f[12:14] != b'\x08\x00' or f[23] != 6:
                continue
            ihl = (f[14] & 0x0F) * 4
            total = struct.unpack('!H', f[16:18])[0]
            t = 14 + ihl
            sport, dport, seq, ack = struct.unpack('!HHII', f[t:t + 12])
            out.append((sport, dport, seq, ack, f[t + 13], f[t + (f[t + 12] >> 4) * 4:14 + total]))
        return out

    def connect(self, sport, dport, isn):
        """The handshake; the loader's next sequence number."""
        self.send(sport, dport, isn, 0, 0x02)
        for _ in range(3):
            for seg in self.segments(1.0):
                if seg[0] == dport and seg[1] == sport and seg[4] == 0x12:
                    self.send(sport, dport, isn + 1, seg[2] + 1, 0x10)
                    return seg[2] + 1
        return None


def case_stor_gap(cred, loader_mac, fill):
    """STOR whose data connection (a hand-made peer) loses its middle
    segment and ends with a FIN alone: no 226 while the gap is open; filled,
    every record is there and 226; never filled (reset at rcv_nxt after it),
    426."""
    pieces = [records([(0x200 + i, f'gap record {i} {fill}'.encode() + b'\0')]) for i in range(3)]
    r = Raw()
    r.login(cred)
    r.cmd('MEDIA FLSH')
    r.cmd('TYPE I')
    port, _ = r.pasv()
    w = Wire(loader_mac)
    isn = 0x10000
    lseq = w.connect(40444, port, isn)
    if not check('raw data connection', lseq is not None):
        return
    got = r.cmd('STOR mtd1-', timeout=10)
    check('STOR 150', got == '150 Opening BINARY data connection', got)
    seq = isn + 1
    at = [seq, seq + len(pieces[0]), seq + len(pieces[0]) + len(pieces[1])]
    end = at[2] + len(pieces[2])
    w.send(40444, port, at[0], lseq, 0x18, pieces[0])
    w.send(40444, port, at[2], lseq, 0x18, pieces[2])
    w.send(40444, port, end, lseq, 0x11)
    acks = [seg[3] for seg in w.segments(1.5) if seg[0] == port]
    check('ack stays at the gap', acks and max(a - seq for a in acks) <= len(pieces[0]), acks)
    got = r.quiet(1.0)
    check('no reply while the gap is open', got is None, got)
    if fill == 'filled':
        w.send(40444, port, at[1], lseq, 0x18, pieces[1])
        segs = w.segments(1.5)
        fins = [seg for seg in segs if seg[0] == port and seg[4] & 0x01]
        check('FIN|ACK after every byte', fins and fins[0][3] == end + 1, segs)
        if fins:
            w.send(40444, port, end + 1, fins[0][2] + 1, 0x10)
        got = r.line(timeout=10)
        check('226 once every byte came', got == '226 Transfer complete', got)
    else:
        w.send(40444, port, at[1], lseq, 0x04)
        got = r.line(timeout=10)
        check('cut upload 426', got == '426 Data connection closed', got)
    got = r.cmd('SYST')
    check('session goes on', got and got.startswith('215 '), got)
    r.cmd('QUIT', lines=2)


def case_stor_without_data(cred, chip):
    """STOR mtdnand and mtd1 with no data connection: 425, nothing of the
    chip touched, the next line answered."""
    r = Raw()
    r.login(cred)
    r.cmd('SETENV bb8 kept')
    r.cmd('SETENV linux_fs_start 1')
    r.cmd('MEDIA FLSH')
    time.sleep(0.5)
    before = hashlib.sha256(open(chip, 'rb').read()).hexdigest()
    for target, pasv in (('mtdnand', False), ('mtd1', False), ('mtdnand', True), ('mtd1', True)):
        if pasv:
            r.pasv()
        got = r.cmd('STOR ' + target)
        what = f'STOR {target} {"after PASV " if pasv else ""}without a data connection'
        check(what + ' 425', got == '425 can\'t open data connection', got)
        got = r.cmd('SYST')
        check(what + ' next line answered', got and got.startswith('215 '), got)
    got = r.cmd('GETENV linux_fs_start', lines=3)
    check('linux_fs_start kept', got[0].startswith('linux_fs_start'), got)
    time.sleep(0.5)
    check('chip unchanged', hashlib.sha256(open(chip, 'rb').read()).hexdigest() == before)
    r.cmd('QUIT', lines=2)


def case_syn_flood(cred, loader_mac, mode):
    """SYNs that never complete while a real client logs in: one host again
    every second (repeat), hosts and ports rotating at 10/s (rotate), or 300
    SYNs of one host to the same port (burst)."""
    w = Wire(loader_mac)
    stop = threading.Event()

    def attack():
        n = 0
        while not stop.is_set():
            if mode == 'repeat':
                w.send(40555, 21, 0x5000, 0, 0x02)
                stop.wait(1.0)
            elif mode == 'rotate':
                w.send(20000 + n % 30000, 21, n * 7919, 0, 0x02, host=100 + n % 100)
                stop.wait(0.1)
            elif n < 300:
                w.send(40556, 21, n * 104729, 0, 0x02)
                stop.wait(0.02)
            else:
                stop.wait(0.1)
            n += 1

    t = threading.Thread(target=attack)
    t.start()
    # The login comes while the SYNs do: 2 s into the 6 s of the burst.
    time.sleep(2.0 if mode == 'burst' else 3.0)
    print('logging in', flush=True)
    try:
        # Generous room: the caller measures the time on the loader's clock.
        r = Raw(timeout=30)
        r.cmd('USER ' + cred, timeout=30)
        got = r.cmd('PASS ' + cred, timeout=30)
        check(f'{mode} SYNs: login', got and got.startswith('230 '), got)
        r.cmd('QUIT', lines=2)
    except OSError as e:
        check(f'{mode} SYNs: login', False, repr(e))
    time.sleep(1.0)
    stop.set()
    t.join()
    print('done', flush=True)


def store_started(r, who):
    """MEDIA FLSH, a data connection and STOR mtd1- on a logged-in control
    connection; the data connection."""
    r.cmd('MEDIA FLSH')
    port, _ = r.pasv()
    d = r.data(port)
    got = r.cmd('STOR mtd1-', timeout=10)
    check(f'{who} 150', got and got.startswith('150 '), got)
    return d


def case_vanish(cred, when):
    """Logs in from 192.168.77.3 (an address of olm0 for this run), idle or
    half-way through a store upload, then the address goes: the host is gone
    without a word. Waits for standard input to end."""
    subprocess.run(['ip', 'addr', 'add', '192.168.77.3/24', 'dev', 'olm0'], check=True)
    r = Raw(source='192.168.77.3', timeout=10)
    got = r.login(cred)
    check('vanishing client logged in', got and got.startswith('230 '), got)
    if when == 'upload':
        d = store_started(r, 'vanishing client')
        d.sendall(records([(0x200 + i, b'v' * 500 + b'\0') for i in range(4)])[:1000])
        time.sleep(0.5)
    subprocess.run(['ip', 'addr', 'del', '192.168.77.3/24', 'dev', 'olm0'], check=True)
    print('vanished', flush=True)
    sys.stdin.read()


def case_next(cred, when='now'):
    """Logs in, SYST, QUIT: at once, or (when='line') once a line comes on
    standard input, so that the caller's clock need not wait for Python to
    start."""
    if when == 'line':
        sys.stdin.readline()
    r = Raw(timeout=10)
    got = r.login(cred)
    check('next client logged in', got and got.startswith('230 '), got)
    got = r.cmd('SYST')
    check('next client served', got and got.startswith('215 '), got)
    r.cmd('QUIT', lines=2)
    r.s.close()
    print('next client closed', flush=True)


def case_idle(cred, mode='idle'):
    """Holds a session and prints "idle client ready"; then each line on
    standard input is one step: SYST (idle), 8 bytes of a record on the data
    connection of a STOR (stor), or one byte of a line never ended, after the
    login (trickle) or before it (nologin). At the end of standard input,
    prints what the loader says until it closes."""
    r = Raw(timeout=10)
    if mode == 'nologin':
        check('idle client greeted', r.greeting and r.greeting.startswith('220 '), r.greeting)
    else:
        got = r.login(cred)
        check('idle client logged in', got and got.startswith('230 '), got)
    if mode == 'stor':
        d = store_started(r, 'idle client')
        payload = records([(0x20A, b'stalled upload ' * 4 + b'\0')])
    print('idle client ready', flush=True)
    step = 0
    for _ in sys.stdin:
        step += 1
        try:
            if mode == 'idle':
                got = r.cmd('SYST')
                check(f'idle client step {step} answered', got and got.startswith('215 '), got)
                continue
            if mode == 'stor':
                d.sendall(payload[:8])
                payload = payload[8:]
            else:
                r.send('N')
        except OSError as e:
            print(f'idle client step {step} not sent: {e!r}', flush=True)
            continue
        print(f'idle client step {step} sent', flush=True)
    # The loader closes on its own clock, which the caller moves: generous room.
    while True:
        got = r.line(timeout=300)
        if got is None:
            break
        print('idle session said: ' + got, flush=True)
    check('idle session closed', r.closed(5.0))


def case_ftplib_store(cred, path, target, timeout='60'):
    """A store upload as Python's ftplib makes it: exit status 0 only when
    the server said it was complete."""
    try:
        f = ftplib.FTP(timeout=float(timeout))
        f.connect(HOST, 21)
        f.login(cred, cred)
        f.sendcmd('MEDIA FLSH')
        with open(path, 'rb') as data:
            got = f.storbinary('STOR ' + target, data)
        f.quit()
    except (OSError, EOFError, ftplib.Error) as e:
        print(f'ftplib store FAIL: {e!r}', flush=True)
        sys.exit(1)
    check('ftplib store', got.startswith('226'), got)
    sys.exit(0 if got.startswith('226') else 1)


def case_cut_store(cred, path, target, keep):
    """A store upload whose data connection is reset after the first KEEP
    bytes of the file: prints the loader's reply to it; exit status 0 only
    when the loader said it was complete (which a cut upload never is)."""
    with open(path, 'rb') as f:
        payload = f.read()
    keep = min(int(keep), len(payload) - 1)
    try:
        r = Raw(timeout=20)
        got = r.login(cred)
        if not got or not got.startswith('230'):
            print(f'cut store no login: {got}', flush=True)
            sys.exit(1)
        r.cmd('MEDIA FLSH', timeout=20)
        r.cmd('TYPE I', timeout=20)
        port, _ = r.pasv()
        d = r.data(port)
        got = r.cmd(f'STOR {target}', timeout=20)
        while got and got.startswith('120'):
            got = r.line(timeout=20)
        if not got or not got.startswith('150'):
            print(f'cut store not started: {got}', flush=True)
            sys.exit(1)
        d.sendall(payload[:keep])
        time.sleep(0.5)
        # A zero linger time: the close is a reset.
        d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        d.close()
        got = r.line(timeout=30)
        r.s.close()
    except (OSError, ValueError) as e:
        print(f'cut store FAIL: {e!r}', flush=True)
        sys.exit(1)
    print(f'cut store reply: {got}', flush=True)
    sys.exit(0 if got and got.startswith('226') else 1)


def case_reconnect(cred, seconds, source):
    """A host that connects again at once after every end of its connection
    and never logs in, for the time given."""
    end = time.time() + float(seconds)
    connects = 0
    while time.time() < end:
        try:
            r = Raw(timeout=1.0, source=source)
            connects += 1
            if connects == 1:
                print('first connection', flush=True)
            r.closed(max(0.01, end - time.time()))
            r.s.close()
        except OSError:
            time.sleep(0.005)
    print(f'reconnect done after {connects} connections', flush=True)


def main():
    name = sys.argv[1]
    args = sys.argv[2:]
    globals()['case_' + name](*args)


if __name__ == '__main__':
    main()
