// Helpers for the discovery add-on's tests (Node's own test runner): the add-on itself, discovery
// peers on UDP sockets, waits, and a second network namespace joined by a veth link. The tests run
// inside a private network namespace (netns-run); nothing here reaches another.
import { createRequire } from 'node:module';
import dgram from 'node:dgram';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);

export const GROUP = '239.255.255.250';

export function loadAddon() {
    const path = process.env.KELVANE_DISCOVERY_ADDON;
    if (!path) throw new Error('KELVANE_DISCOVERY_ADDON names the built add-on');
    return require(path);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves just after the calendar clock's next whole second: the add-on's limits count those.
export async function nextSecond() {
    const now = Date.now();
    await sleep(1000 - (now % 1000) + 20);
}

// Polls cond every 10 ms until it holds or timeoutMs passed; answers whether it held.
export async function waitFor(cond, timeoutMs) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
        if (cond()) return true;
        await sleep(10);
    }
    return cond();
}

// A UDP socket bound to address:port with address reuse, keeping what it receives.
export async function udpPeer(address, port) {
    const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    const received = [];
    sock.on('message', (msg, rinfo) =>
        received.push({ text: msg.toString('latin1'), from: rinfo.address, port: rinfo.port }));
    await new Promise((resolve, reject) => {
        sock.once('error', reject);
        sock.bind(port, address, resolve);
    });
    return {
        sock,
        received,
        send: (text, toAddress, toPort) =>
            new Promise((resolve, reject) =>
                sock.send(Buffer.from(text, 'latin1'), toPort, toAddress, (e) =>
                    (e ? reject(e) : resolve()))),
        join(group, ifAddress) {
            sock.setMulticastInterface(ifAddress);
            sock.addMembership(group, ifAddress);
        },
        close: () => new Promise((resolve) => sock.close(resolve)),
    };
}

// The value of one header line of a discovery message, or undefined.
export function header(text, name) {
    const m = text.match(new RegExp(`\\r\\n${name}: ([^\\r]*)\\r\\n`));
    return m ? m[1] : undefined;
}

export function notifyText(fields) {
    const f = { location: 'http://peer/', nt: 'kelvane:recv', usn: 'uuid:peer', name: 'Peer',
        security: 'none', ...fields };
    return `NOTIFY * HTTP/1.1\r\nHOST: ${GROUP}:1900\r\nCACHE-CONTROL: max-age=100\r\n` +
        `LOCATION: ${f.location}\r\nNT: ${f.nt}\r\nNTS: ssdp:alive\r\n` +
        `SERVER: Peer/1.0\r\nUSN: ${f.usn}\r\nKELVANE-NAME: ${f.name}\r\n` +
        `KELVANE-SECURITY: ${f.security}\r\n\r\n`;
}

export function ip(...args) {
    return execFileSync('ip', args, { encoding: 'utf8' });
}

// A second network namespace held by a sleeping child, joined to this one by a veth pair with
// the given /24 addresses. close() ends the child and with it the namespace and the link.
export async function peerNamespace(here, hereAddress, there, thereAddress) {
    const holder = spawn('unshare', ['-n', 'sleep', '300'], { stdio: 'ignore' });
    const own = execFileSync('readlink', ['/proc/self/ns/net'], { encoding: 'utf8' });
    const pid = String(holder.pid);
    const entered = await waitFor(() => {
        try {
            return execFileSync('readlink', [`/proc/${pid}/ns/net`], { encoding: 'utf8' }) !== own;
        } catch {
            return false;
        }
    }, 2000);
    if (!entered) throw new Error('the peer namespace did not come up');
    const inside = (...cmd) => ['nsenter', '-t', pid, '-n', ...cmd];
    const run = (cmd) => execFileSync(cmd[0], cmd.slice(1));
    const linkUp = () => {
        run(['ip', 'link', 'add', here, 'type', 'veth', 'peer', 'name', there, 'netns', pid]);
        run(['ip', 'addr', 'add', `${hereAddress}/24`, 'dev', here]);
        run(['ip', 'link', 'set', here, 'up']);
        run(inside('ip', 'addr', 'add', `${thereAddress}/24`, 'dev', there));
        run(inside('ip', 'link', 'set', there, 'up'));
    };
    linkUp();
    run(inside('ip', 'link', 'set', 'lo', 'up'));
    return {
        pid,
        // A command line that runs inside the peer namespace.
        inside,
        // Deletes the link and makes it again at once with the same names and addresses, as a
        // cable plugged back in does: the addresses stay, the interface indexes are new.
        relink() {
            run(['ip', 'link', 'del', here]);
            linkUp();
        },
        // Paces what the peer namespace sends over the link to rate (tc's notation, e.g.
        // "1mbit"): the kernel sends each datagram in turn, however busy the machine is.
        pace(rate) {
            run(inside('tc', 'qdisc', 'add', 'dev', there, 'root', 'handle', '1:', 'htb',
                'default', '1'));
            run(inside('tc', 'class', 'add', 'dev', there, 'parent', '1:', 'classid', '1:1', 'htb',
                'rate', rate));
            run(inside('tc', 'qdisc', 'add', 'dev', there, 'parent', '1:1', 'pfifo', 'limit',
                '10000'));
        },
        // A child process that sends text to address:port from the peer namespace's end of the
        // link, each datagram as soon as the last one was taken, until it is killed.
        sendForever(text, address, port) {
            const script = `
                const s = require('node:dgram').createSocket('udp4');
                const text = Buffer.from(${JSON.stringify(text)}, 'latin1');
                s.bind(0, '${thereAddress}', () => {
                    s.setMulticastInterface('${thereAddress}');
                    const next = () => s.send(text, ${port}, '${address}', next);
                    next();
                });`;
            const cmd = inside(process.execPath, '-e', script);
            return spawn(cmd[0], cmd.slice(1), { stdio: 'ignore' });
        },
        // The link is deleted here, at once: the namespace, and the link with it, would otherwise
        // go in the kernel's own time, after the caller has moved on.
        close() {
            try {
                run(['ip', 'link', 'del', here]);
            } catch {
                // already gone
            }
            holder.kill('SIGKILL');
        },
    };
}

// The receiver daemon (KELVANE_RECEIVER_DAEMON), listening, inside a peer namespace: named by a
// settings file of its own, with its identity and logs in a directory of its own. stop() ends it
// (SIGTERM, SIGKILL after 10 s) and removes the directory.
export function receiverDaemon(peer, name) {
    const program = process.env.KELVANE_RECEIVER_DAEMON;
    if (!program) throw new Error('KELVANE_RECEIVER_DAEMON names the receiver daemon');
    const dir = mkdtempSync(join(tmpdir(), 'kelvane-receiver-'));
    const settings = join(dir, 'kelvane-manager.json');
    writeFileSync(settings, JSON.stringify({ hostname: name }));
    const cmd = peer.inside(program, '-L');
    const child = spawn(cmd[0], cmd.slice(1), {
        cwd: dir,
        stdio: 'ignore',
        env: { ...process.env, KELVANE_LOG_PATH: dir, KELVANE_SETTINGS_FILE: settings },
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    return {
        async stop() {
            child.kill('SIGTERM');
            const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
            await exited;
            clearTimeout(timer);
            rmSync(dir, { recursive: true, force: true });
        },
    };
}
