// The add-on on links that misbehave, with a receiver in a second network namespace: the link is
// deleted and made again at once (new interface indexes, the same addresses), or junk floods the
// add-on's port 1901.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
    loadAddon, peerNamespace, waitFor, sleep, nextSecond, udpPeer,
} from '../support/discovery.mjs';

const { KELVANEDiscovery } = loadAddon();

test('a link made again at once is a network change, and the receiver is heard on it', async (t) => {
    const peer = await peerNamespace('vr0', '10.9.3.1', 'vr1', '10.9.3.2');
    t.after(() => peer.close());
    const cmd = peer.inside(process.env.KELVANE_RECEIVER_HOST, 'Den', 'uuid:d', 'http://d/');
    const receiver = spawn(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => receiver.kill('SIGTERM'));
    await new Promise((resolve) => receiver.stdout.once('data', resolve));

    const responses = [];
    const notifies = [];
    const changes = [];
    const d = new KELVANEDiscovery((e) => responses.push(e), (e) => notifies.push(e),
        (e) => changes.push(e));
    assert.equal(d.start(), 0);
    t.after(() => d.stop());
    const far = (list) => list.filter((e) => e.ip === '10.9.3.2');
    // Searches once a second until the receiver answers.
    const found = async () => {
        responses.length = 0;
        for (let i = 0; i < 10 && far(responses).length === 0; ++i) {
            await nextSecond();
            d.search('kelvane:recv');
            await waitFor(() => far(responses).length > 0, 900);
        }
        return far(responses).length > 0;
    };
    assert.ok(await found(), 'no search response before');
    assert.ok(await waitFor(() => far(notifies).length > 0, 3000), 'no announcement before');
    await sleep(3500);  // the adapter checks have seen the link
    changes.length = 0;

    peer.relink();
    assert.ok(await waitFor(() => changes.length > 0, 8000), 'no network change');
    notifies.length = 0;
    assert.ok(await waitFor(() => far(notifies).length > 0, 8000), 'no announcement after');
    assert.ok(await found(), 'no search response after');
});

test('junk flooding port 1901 does not hide a receiver\'s answers', async (t) => {
    const peer = await peerNamespace('vj0', '10.9.4.1', 'vj1', '10.9.4.2');
    t.after(() => peer.close());
    const cmd = peer.inside(process.env.KELVANE_RECEIVER_HOST, 'Hall', 'uuid:h', 'http://h/');
    const receiver = spawn(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => receiver.kill('SIGTERM'));
    await new Promise((resolve) => receiver.stdout.once('data', resolve));

    const responses = [];
    const d = new KELVANEDiscovery((e) => responses.push(e), () => {}, () => {});
    assert.equal(d.start(), 0);
    t.after(() => d.stop());
    // About a thousand datagrams a second that are not answers, more than one read per socket
    // every step could take.
    const junk = await udpPeer('127.0.0.3', 0);
    const text = Buffer.from('HTTP/1.0 200 forged\r\n\r\n');
    const timer = setInterval(() => {
        for (let i = 0; i < 10; ++i) junk.sock.send(text, 1901, '127.0.0.1');
    }, 10);
    t.after(async () => {
        clearInterval(timer);
        await junk.close();
    });
    const far = () => responses.filter((e) => e.ip === '10.9.4.2');
    let answered = 0;
    for (let i = 0; i < 8; ++i) {
        await nextSecond();
        responses.length = 0;
        d.search('kelvane:recv');
        if (await waitFor(() => far().length > 0, 900)) ++answered;
    }
    assert.ok(answered >= 6, `answered ${answered} of 8 searches`);
});
