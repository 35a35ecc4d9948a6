// The add-on with two receiver daemons, each in a network namespace of its own behind a veth
// link: both answer every search at once, so their answers arrive together, and each of them
// reaches JavaScript.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    loadAddon, peerNamespace, receiverDaemon, waitFor, nextSecond,
} from '../support/discovery.mjs';

const { KELVANEDiscovery } = loadAddon();

test('every search is answered by every receiver, though the answers arrive together',
    async (t) => {
        const far = ['10.9.7.2', '10.9.8.2'];
        const peers = [];
        for (const [i, address] of far.entries()) {
            const peer = await peerNamespace(`vq${i}`, `10.9.${7 + i}.1`, `vw${i}`, address);
            t.after(() => peer.close());
            peers.push(peer);
        }
        const responses = [];
        const notifies = [];
        const d = new KELVANEDiscovery((e) => responses.push(e), (e) => notifies.push(e),
            () => {});
        assert.equal(d.start(), 0);
        t.after(() => d.stop());
        // Each is up once its first announcement is heard.
        for (const [i, name] of ['Room-A', 'Room-B'].entries()) {
            const daemon = receiverDaemon(peers[i], name);
            t.after(() => daemon.stop());
            assert.ok(await waitFor(() => notifies.some((e) => e.ip === far[i]), 10000),
                `${name} does not announce itself`);
        }
        const from = (list) => new Set(list.map((e) => e.ip));
        const both = (list) => far.every((a) => from(list).has(a));

        for (let i = 0; i < 4; ++i) {
            await nextSecond();
            responses.length = 0;
            assert.equal(d.search('kelvane:recv'), 0);
            assert.ok(await waitFor(() => both(responses), 3000),
                `search ${i} was answered to JavaScript by ${[...from(responses)]}`);
            for (const e of responses.filter((r) => far.includes(r.ip))) {
                assert.equal(e.st, 'kelvane:recv');
                assert.equal(e.name, e.ip === far[0] ? 'Room-A' : 'Room-B');
            }
        }
    });
