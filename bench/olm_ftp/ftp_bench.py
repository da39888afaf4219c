"""Upload speed of olm's recovery FTP server against pyftpdlib.

Usage (as root): ftp_bench.py OLM_SIM [CREDENTIAL]

A 16 MiB RAM image goes by curl into olm_sim (host clock, TAP olm0 in a
network namespace of its own) at 0x84000000 0x1000000, and the same file to
pyftpdlib ("python3 -m pyftpdlib -w") in a second namespace over a veth pair.
Prints MiB/s of both, their ratio, and the longest gap between data segments
to the loader in a tcpdump capture. A benchmark, not a test.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
SIZE = 16 * MIB


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True)


def plain_image(load, data):
    """A plain kernel image, so that the upload ends with "226"."""
    s = (len(data) + load + sum(data)) & 0xFFFFFFFF
    return (struct.pack('<III', 0xFEED4950, len(data), load) + data +
            struct.pack('<III', (-s) & 0xFFFFFFFF, 0, load))


def curl(url, path):
    start = time.monotonic()
    r = subprocess.run(['curl', '-sS', '--disable-epsv', '-Q', 'MEDIA RAM', '-T', path, url],
                       capture_output=True, text=True)
    return time.monotonic() - start, r


def wait_port(host, port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)


def longest_gap(pcap):
    out = sh(f"tcpdump -r {pcap} -tt -n 'tcp and dst host 192.168.77.1 and greater 100'",
             check=False).stdout
    times = [float(line.split()[0]) for line in out.splitlines() if line.strip()]
    gaps = [b - a for a, b in zip(times, times[1:])]
    return max(gaps) if gaps else 0.0, len(times)


def main():
    if os.environ.get('OLM_FTP_BENCH_NS') != '1':
        env = dict(os.environ, OLM_FTP_BENCH_NS='1')
        os.execvpe('unshare', ['unshare', '-n', '-m', sys.executable] + sys.argv, env)
    olm_sim = sys.argv[1]
    cred = sys.argv[2] if len(sys.argv) > 2 else 'tovi5'
    work = tempfile.mkdtemp(prefix='olm_ftp_bench_')
    for cmd in ['ip link set lo up', 'ip tuntap add dev olm0 mode tap',
                'ip addr add 192.168.77.2/24 dev olm0', 'ip link set olm0 up',
                'sysctl -qw net.ipv6.conf.olm0.disable_ipv6=1']:
        sh(cmd)
    data = os.urandom(SIZE - 24)
    image = os.path.join(work, 'image.bin')
    with open(image, 'wb') as f:
        f.write(plain_image(0x80208000, data))

    sim = subprocess.Popen([olm_sim, '--tap=olm0', '--nand=' + work + '/nand.bin',
                            '--nand-create'], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # Up once the prompt is out.
    seen = b''
    while b' >' not in seen:
        more = os.read(sim.stdout.fileno(), 4096)
        if not more:
            sys.exit('olm_sim ended before its prompt')
        seen += more
    pcap = os.path.join(work, 'olm.pcap')
    dump = subprocess.Popen(['tcpdump', '-i', 'olm0', '-n', '-s', '96', '-w', pcap, 'tcp'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    olm_time, r = curl(f'ftp://{cred}:{cred}@192.168.77.1/0x84000000%200x1000000', image)
    time.sleep(0.5)
    dump.terminate()
    dump.wait()
    sim.stdin.close()
    sim.wait(timeout=10)
    if r.returncode != 0:
        print('olm upload failed:', r.stderr.strip())

    # pyftpdlib in a second namespace over a veth pair.
    ns = 'olmftpbench'
    sh(f'ip netns add {ns}')
    try:
        for cmd in ['ip link add vb0 type veth peer name vb1', f'ip link set vb1 netns {ns}',
                    'ip addr add 10.77.0.1/24 dev vb0', 'ip link set vb0 up',
                    f'ip netns exec {ns} ip addr add 10.77.0.2/24 dev vb1',
                    f'ip netns exec {ns} ip link set vb1 up',
                    f'ip netns exec {ns} ip link set lo up']:
            sh(cmd)
        root = os.path.join(work, 'ftproot')
        os.mkdir(root)
        server = subprocess.Popen(['ip', 'netns', 'exec', ns, '/usr/bin/python3', '-m',
                                   'pyftpdlib', '-w', '-p', '2121', '-d', root],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port('10.77.0.2', 2121)
        start = time.monotonic()
        r2 = subprocess.run(['curl', '-sS', '--disable-epsv', '-T', image,
                             'ftp://10.77.0.2:2121/image.bin'], capture_output=True, text=True)
        py_time = time.monotonic() - start
        server.terminate()
        server.wait()
        if r2.returncode != 0:
            print('pyftpdlib upload failed:', r2.stderr.strip())
    finally:
        sh(f'ip netns del {ns}', check=False)

    gap, segments = longest_gap(pcap)
    olm_rate = SIZE / MIB / olm_time
    py_rate = SIZE / MIB / py_time
    print(f'olm_sim   16 MiB into RAM: {olm_time:7.2f} s  {olm_rate:8.2f} MiB/s')
    print(f'pyftpdlib 16 MiB to disk:  {py_time:7.2f} s  {py_rate:8.2f} MiB/s')
    print(f'ratio olm_sim / pyftpdlib: {olm_rate / py_rate:.3f}')
    print(f'longest gap between data segments to olm_sim: {gap * 1000:.1f} ms '
          f'({segments} segments)')
    sh(f'rm -rf {work}', check=False)


if __name__ == '__main__':
    main()
