// What the add-on hears reaches JavaScript: search responses and announcements as event objects,
// every one of a burst (within a bound), nothing after stop, and garbage dropped; searches for
// what it advertised are answered. Peers are UDP sockets on loopback addresses of the test's
// namespace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
    GROUP, loadAddon, udpPeer, waitFor, sleep, header, notifyText, nextSecond,
} from '../support/discovery.mjs';

const { KELVANEDiscovery } = loadAddon();
const responses = [];
const notifies = [];
const d = new KELVANEDiscovery((e) => responses.push(e), (e) => notifies.push(e), () => {});
let sender;

before(async () => {
    assert.equal(d.start(), 0);
    sender = await udpPeer('127.0.0.3', 0);
});
after(async () => {
    d.stop();
    await sender.close();
});

// A script that sends the texts from 127.0.0.3 to address:port, in groups of 32 with a pause
// between them so that the add-on's poll thread keeps up, then waits waitMs for it to take them.
function senderScript(texts, address, port, waitMs) {
    return `
        const s = require('node:dgram').createSocket('udp4');
        const texts = ${JSON.stringify(texts)};
        const pause = () => new Promise((r) => setTimeout(r, 20));
        s.bind(0, '127.0.0.3', async () => {
            for (const [i, t] of texts.entries()) {
                if (i > 0 && i % 32 === 0) await pause();
                await new Promise((r) => s.send(Buffer.from(t, 'latin1'), ${port}, '${address}', r));
            }
            setTimeout(() => s.close(), ${waitMs});
        });`;
}

// Sends datagrams from a child process while this thread is blocked in spawnSync, then waits
// long enough for the poll thread to take them all.
function sendWhileBlocked(texts, address = GROUP, port = 1900, waitMs = 500) {
    const r = spawnSync(process.execPath, ['-e', senderScript(texts, address, port, waitMs)],
        { stdio: 'inherit' });
    assert.equal(r.status, 0);
}

const answerText = (name) => `HTTP/1.1 200 OK\r\nST: kelvane:recv\r\nKELVANE-NAME: ${name}\r\n\r\n`;

const mine = (list) => list.filter((e) => e.ip === '127.0.0.3');

test('a search response becomes one event object with its keys in order', async () => {
    responses.length = 0;
    await sender.send('HTTP/1.1 200 OK\r\nCache-Control: MAX-AGE=100\r\nST: Kelvane:Recv\r\n' +
        'LOCATION: HTTP://Box/Path\r\nusn: UUID:AB-CD\r\nKelvane-Name: Living-Room\r\n' +
        'KELVANE-SECURITY: None\r\n\r\n', '127.0.0.1', 1901);
    assert.ok(await waitFor(() => mine(responses).length === 1, 2000));
    await sleep(100);
    const [e] = mine(responses);
    assert.equal(mine(responses).length, 1);
    assert.deepEqual(Object.keys(e), ['name', 'ip', 'port', 'cache', 'location', 'server', 'usn',
        'nts', 'nt', 'st', 'man', 'security']);
    assert.deepEqual(e, {
        name: 'Living-Room', ip: '127.0.0.3', port: sender.sock.address().port,
        cache: 'max-age=100', location: 'http://box/path', server: '', usn: 'uuid:ab-cd',
        nts: '', nt: '', st: 'kelvane:recv', man: '', security: 'none',
    });
});

test('an announcement becomes a notify event', async () => {
    notifies.length = 0;
    await sender.send(notifyText({ name: 'Kitchen', usn: 'uuid:k1' }), GROUP, 1900);
    assert.ok(await waitFor(() => mine(notifies).length === 1, 2000));
    const [e] = mine(notifies);
    assert.equal(e.name, 'Kitchen');
    assert.equal(e.usn, 'uuid:k1');
    assert.equal(e.nts, 'ssdp:alive');
    assert.equal(e.nt, 'kelvane:recv');
    assert.equal(typeof e.port, 'number');
});

// Receivers answer a search at once, so their answers arrive together, and announcements come
// in bursts: every event of a burst that comes while the JavaScript thread is busy is delivered,
// in the order sent.
for (const [count, kind, address, port] of [
    [10, 'announcements', GROUP, 1900],
    [3, 'answers', '127.0.0.1', 1901],
    [10, 'answers', '127.0.0.1', 1901],
]) {
    test(`all of ${count} ${kind} that come while JavaScript is busy are delivered, in order`,
        async () => {
            const list = kind === 'answers' ? responses : notifies;
            const text = kind === 'answers' ? answerText : (name) => notifyText({ name });
            const names = Array.from({ length: count }, (_, i) => `N${i}`);
            list.length = 0;
            sendWhileBlocked(names.map(text), address, port);
            assert.ok(await waitFor(() => mine(list).length >= count, 2000),
                `${mine(list).length} delivered`);
            await sleep(100);
            assert.deepEqual(mine(list).map((e) => e.name), names);
        });
}

test('beyond the bound, the oldest waiting events are dropped and counted in one line', () => {
    const bound = 256;  // the events the add-on keeps for a JavaScript thread that is busy
    const sent = 2 * bound;
    const names = Array.from({ length: sent }, (_, i) => `A${i}`);
    // A process of its own, whose output holds the add-on's line.
    const script = `
        const { spawnSync } = require('node:child_process');
        const addon = require(${JSON.stringify(process.env.KELVANE_DISCOVERY_ADDON)});
        const heard = [];
        const d = new addon.KELVANEDiscovery(
            (e) => { if (e.ip === '127.0.0.3') heard.push(e.name); }, () => {}, () => {});
        if (d.start() !== 0) process.exit(3);
        const sender = ${JSON.stringify(senderScript(names.map(answerText), '127.0.0.1', 1901, 500))};
        // JavaScript is busy here while every answer comes in.
        if (spawnSync(process.execPath, ['-e', sender], { stdio: 'inherit' }).status !== 0)
            process.exit(4);
        setTimeout(() => {
            d.stop();
            console.log(JSON.stringify(heard));
        }, 500);`;
    d.stop();  // only one engine holds the ports meanwhile
    try {
        const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
        assert.equal(r.status, 0, r.stdout + r.stderr);
        const lines = r.stdout.trim().split('\n');
        const heard = JSON.parse(lines.pop());
        assert.equal(heard.length, bound);
        assert.equal(heard.at(-1), names.at(-1), 'the newest are kept');
        const numbers = heard.map((n) => Number(n.slice(1)));
        assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), 'in order');
        const drops = lines.filter((l) => / discovery events dropped: /.test(l));
        assert.equal(drops.length, 1, r.stdout);
        const dropped = Number(drops[0].match(/^(\d+) discovery events dropped: JavaScript did not take them in time$/)[1]);
        assert.ok(dropped >= 1 && dropped <= sent - bound, drops[0]);
    } finally {
        assert.equal(d.start(), 0);
    }
});

test('searches for the advertised service are answered from 1901 to 1901', async () => {
    const answers = await udpPeer('127.0.0.2', 1901);
    const asker = await udpPeer('127.0.0.2', 0);
    try {
        await nextSecond();
        assert.equal(d.advertise('kelvane:test', 'http://Loc/P', 'uuid:AB', 'My-Name', 'none'), 0);
        const ask = (st) => `M-SEARCH * HTTP/1.1\r\nHOST: ${GROUP}:1900\r\n` +
            `MAN: "ssdp:discover"\r\nMX: 5\r\nST: ${st}\r\n\r\n`;
        for (const st of ['kelvane:test', 'ssdp:all']) {
            answers.received.length = 0;
            await asker.send(ask(st), GROUP, 1900);
            assert.ok(await waitFor(() => answers.received.length > 0, 2000), st);
            await sleep(100);
            assert.equal(answers.received.length, 1, st);
            const a = answers.received[0];
            assert.equal(a.port, 1901);
            assert.ok(a.text.startsWith('HTTP/1.1 200 OK\r\n'));
            assert.equal(header(a.text, 'ST'), 'kelvane:test');
            assert.equal(header(a.text, 'LOCATION'), 'http://Loc/P');
            assert.equal(header(a.text, 'USN'), 'uuid:AB');
            assert.equal(header(a.text, 'KELVANE-NAME'), 'My-Name');
            assert.equal(header(a.text, 'KELVANE-SECURITY'), 'none');
        }
        answers.received.length = 0;
        await asker.send(ask('ssdp:alive'), GROUP, 1900);
        await sleep(300);
        assert.equal(answers.received.length, 0);
    } finally {
        await answers.close();
        await asker.close();
    }
});

test('garbage datagrams are dropped and what follows still arrives', async () => {
    notifies.length = 0;
    const garbage = [
        Buffer.alloc(1500, 0xff).toString('latin1'),
        'x'.repeat(4000),
        'NOTIFY * HTTP/1.1',
        '\n'.repeat(1400),
        `NOTIFY\n${'KELVANE-NAME: '}${'y'.repeat(3000)}\n`,
        'NOTIFY\nKELVANE-NAME: \xc3\x28\xff\x00hidden\n\n',
        'HTTP/1.1\n:\n::\nst\nnts:\r\r\r\n',
        '\0\0\0\0',
    ];
    for (const g of garbage) {
        await sender.send(g, GROUP, 1900);
        await sender.send(g, '127.0.0.1', 1901);
    }
    // The garbage on the other port may be taken after what follows here: each is sent again
    // until it arrives.
    const sendUntilHeard = async (text, heard) => {
        for (let i = 0; i < 10 && !heard(); ++i) {
            await sender.send(text, GROUP, 1900);
            await waitFor(heard, 300);
        }
        return heard();
    };
    // A name far longer than a value holds, in a datagram that is read whole: its line is cut to
    // 499 characters.
    assert.ok(await sendUntilHeard(notifyText({ name: 'L'.repeat(1000) }),
        () => mine(notifies).some((e) => e.name.startsWith('L'))));
    for (const e of mine(notifies)) assert.ok(e.name.length <= 499);
    assert.equal(mine(notifies).find((e) => e.name.startsWith('L')).name,
        'L'.repeat(499 - 'KELVANE-NAME: '.length));
    assert.ok(await sendUntilHeard(notifyText({ name: 'After' }),
        () => mine(notifies).some((e) => e.name === 'After')));
});

test('nothing is delivered after stop', async () => {
    const seen = [];
    const e = new KELVANEDiscovery(() => {}, (n) => seen.push(n), () => {});
    d.stop();  // only one engine holds the ports meanwhile
    try {
        assert.equal(e.start(), 0);
        await sleep(50);
        sendWhileBlocked([notifyText({ name: 'Late' })]);
        // The event waits for this thread; stop before it can run.
        assert.equal(e.stop(), 0);
        await sleep(300);
        assert.deepEqual(seen, []);
    } finally {
        assert.equal(d.start(), 0);
    }
});
