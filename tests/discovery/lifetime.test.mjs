// Started objects and the host's life: a started object is not collected while it runs, a worker
// that ends with one started leaves no thread behind, and a process may exit with one started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { sleep } from '../support/discovery.mjs';

const addon = process.env.KELVANE_DISCOVERY_ADDON;
const threads = () => readdirSync('/proc/self/task').length;

function runWorker(body) {
    const w = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const { KELVANEDiscovery } = require(${JSON.stringify(addon)});
        ${body}
        parentPort.postMessage('ready');`, { eval: true });
    return new Promise((resolve, reject) => {
        w.once('error', reject);
        w.once('message', () => resolve(w));
    });
}

test('a worker that ends while started leaves no thread running', async () => {
    // A first worker brings up whatever the host keeps for workers.
    await (await runWorker('')).terminate();
    await sleep(200);
    const before = threads();
    const w = await runWorker(`
        const d = new KELVANEDiscovery(() => {}, () => {}, () => {});
        if (d.start() !== 0) throw new Error('start');`);
    assert.ok(threads() > before);
    await w.terminate();
    await sleep(200);
    assert.equal(threads(), before);
});

function child(args, script) {
    return spawnSync(process.execPath, [...args, '-e', script], { encoding: 'utf8', timeout: 20000 });
}

test('a started object that nothing refers to is not collected and still hears', () => {
    const r = child(['--expose-gc'], `
        const dgram = require('node:dgram');
        const { KELVANEDiscovery } = require(${JSON.stringify(addon)});
        let heard = 0;
        (() => {
            const d = new KELVANEDiscovery(() => {}, () => { heard++; }, () => {});
            if (d.start() !== 0) process.exit(3);
        })();
        for (let i = 0; i < 50; i++) new KELVANEDiscovery();  // stopped ones are collected
        global.gc();
        setTimeout(() => {
            global.gc();
            const s = dgram.createSocket('udp4');
            s.send('NOTIFY * HTTP/1.1\\r\\nNT: x\\r\\n\\r\\n', 1900, '239.255.255.250', () => s.close());
            setTimeout(() => process.exit(heard > 0 ? 0 : 4), 500);
        }, 100);`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('the process exits cleanly with objects started', () => {
    const r = child([], `
        const { KELVANEDiscovery } = require(${JSON.stringify(addon)});
        const a = new KELVANEDiscovery(() => {}, () => {}, () => {});
        const b = new KELVANEDiscovery(() => {}, () => {}, () => {});
        a.start(); b.start();
        setTimeout(() => process.exit(0), 200);`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.equal(r.signal, null);
});
