// The add-on across a veth link: a receiver in a second network namespace is found by search and
// heard announcing itself; a new adapter address in the add-on's namespace is a network change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
    GROUP, loadAddon, peerNamespace, waitFor, sleep, nextSecond, ip, notifyText,
} from '../support/discovery.mjs';

const { KELVANEDiscovery } = loadAddon();

test('search finds a receiver in another namespace, and its announcements arrive', async (t) => {
    const host = process.env.KELVANE_RECEIVER_HOST;
    assert.ok(host, 'KELVANE_RECEIVER_HOST names the receiver test host');
    const peer = await peerNamespace('vd0', '10.9.1.1', 'vd1', '10.9.1.2');
    t.after(() => peer.close());
    const cmd = peer.inside(host, 'Living-Room', 'uuid:0F1E-AB', 'http://box/r');
    const receiver = spawn(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => receiver.kill('SIGTERM'));
    await new Promise((resolve) => receiver.stdout.once('data', resolve));

    const responses = [];
    const notifies = [];
    const d = new KELVANEDiscovery((e) => responses.push(e), (e) => notifies.push(e), () => {});
    assert.equal(d.start(), 0);
    t.after(() => d.stop());
    await nextSecond();
    assert.equal(d.search('kelvane:recv'), 0);
    assert.ok(await waitFor(() => responses.length > 0, 3000), 'no search response');
    const [r] = responses;
    assert.equal(r.name, 'Living-Room');
    assert.equal(r.ip, '10.9.1.2');
    assert.equal(r.port, 1901);
    assert.equal(r.usn, 'uuid:0f1e-ab');
    assert.equal(r.security, 'none');
    assert.equal(r.st, 'kelvane:recv');
    assert.equal(r.location, 'http://box/r');

    assert.ok(await waitFor(() => notifies.some((e) => e.ip === '10.9.1.2'), 3000));
    const n = notifies.find((e) => e.ip === '10.9.1.2');
    assert.equal(n.name, 'Living-Room');
    assert.equal(n.nts, 'ssdp:alive');
    assert.equal(n.nt, 'kelvane:recv');
    assert.equal(n.usn, 'uuid:0f1e-ab');
    assert.equal(n.port, 1900);
    // On a real link the add-on does not hear its own searches.
    assert.ok(responses.every((e) => e.ip === '10.9.1.2'));

    // The example script finds it too.
    d.stop();
    const example = spawnSync(process.execPath,
        [`${process.env.KELVANE_SOURCE_DIR}/kelvane-discovery/list-receivers.js`, '2'],
        { encoding: 'utf8', timeout: 20000 });
    assert.equal(example.status, 0, example.stderr);
    assert.match(example.stdout, /^Living-Room\t10\.9\.1\.2\tuuid:0f1e-ab\tsecurity: none$/m);
    assert.match(example.stdout, /^1 receiver\(s\) found$/m);
});

// Also while datagrams keep coming, from a link that paces them to about one a millisecond, so
// that the engine never waits in vain.
for (const busy of [false, true]) {
    test(`a new adapter address is one network-change event${busy ? ' amid datagrams' : ''}`,
        async (t) => {
            let peer;
            if (busy) {
                peer = await peerNamespace('vs0', '10.9.5.1', 'vs1', '10.9.5.2');
                t.after(() => peer.close());
                peer.pace('1mbit');
            }
            const changes = [];
            let heard = 0;
            const d = new KELVANEDiscovery(() => {}, (e) => { if (e.ip === '10.9.5.2') ++heard; },
                (e) => changes.push(e));
            assert.equal(d.start(), 0);
            t.after(() => d.stop());
            if (busy) {
                const sender = peer.sendForever(notifyText({ name: 'Busy' }), GROUP, 1900);
                t.after(() => sender.kill('SIGKILL'));
                assert.ok(await waitFor(() => heard > 100, 5000), 'the datagrams do not arrive');
            }
            // Let the first adapter check take the current list.
            await sleep(500);
            assert.deepEqual(changes, []);
            ip('link', 'add', 'vn0', 'type', 'veth', 'peer', 'name', 'vn1');
            t.after(() => ip('link', 'del', 'vn0'));
            ip('addr', 'add', '10.9.2.1/24', 'dev', 'vn0');
            ip('link', 'set', 'vn0', 'up');
            assert.ok(await waitFor(() => changes.length > 0, 8000), 'no network change');
            await sleep(3500);  // the next check sees nothing new
            assert.equal(changes.length, 1);
            assert.deepEqual(changes[0], {});
        });
}
