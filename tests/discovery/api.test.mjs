// The class as JavaScript sees it: construction, start and stop answers, wrong arguments, and the
// per-process limit of one search and one advertisement per calendar second.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { loadAddon, nextSecond } from '../support/discovery.mjs';

const { KELVANEDiscovery } = loadAddon();
const none = () => {};

test('the class and its methods', () => {
    assert.equal(typeof KELVANEDiscovery, 'function');
    const methods = Object.getOwnPropertyNames(KELVANEDiscovery.prototype);
    assert.deepEqual(methods.filter((m) => m !== 'constructor'),
        ['start', 'stop', 'search', 'advertise']);
    // Called without new it makes nothing.
    assert.equal(KELVANEDiscovery(none, none, none), undefined);
    // Missing callbacks are allowed; their events are dropped.
    assert.ok(new KELVANEDiscovery() instanceof KELVANEDiscovery);
});

test('start and stop answer by state', () => {
    const d = new KELVANEDiscovery(none, none, none);
    assert.equal(d.stop(), -1);
    assert.equal(d.start(), 0);
    assert.equal(d.start(), -1);
    assert.equal(d.stop(), 0);
    assert.equal(d.stop(), -1);
    // Again after a stop, at once.
    assert.equal(d.start(), 0);
    assert.equal(d.stop(), 0);
});

test('wrong arguments are type errors, never a crash', async () => {
    for (const bad of [1, 'f', {}, [], Symbol('s')]) {
        assert.throws(() => new KELVANEDiscovery(none, bad, none),
            { name: 'TypeError', message: 'Callbacks must be functions' });
    }
    const d = new KELVANEDiscovery(none, none, none);
    await nextSecond();
    assert.throws(() => d.advertise('a', 'b', 'c', 'd'),
        { name: 'TypeError', message: 'Wrong number of arguments' });
    assert.throws(() => d.advertise('a', 'b', Symbol('c'), 'd', 'e'), TypeError);
    assert.throws(() => d.search(Symbol('t')), TypeError);
    const throwing = { toString() { throw new RangeError('no text'); } };
    assert.throws(() => d.search(throwing), RangeError);
    for (const m of ['start', 'stop', 'search', 'advertise'])
        assert.throws(() => KELVANEDiscovery.prototype[m].call({}, 'a', 'b', 'c', 'd', 'e'), TypeError);
    // None of the refused calls took the second.
    assert.equal(d.advertise('a', 'b', 'c', 'd', 'e', 'ignored'), 0);
    assert.equal(d.search(), 0);
});

test('one search and one advertisement per calendar second, per process', async () => {
    const a = new KELVANEDiscovery(none, none, none);
    const b = new KELVANEDiscovery(none, none, none);
    assert.equal(a.start(), 0);
    await nextSecond();
    assert.equal(a.search('kelvane:recv'), 0);
    assert.equal(a.search('kelvane:recv'), -1);
    assert.equal(b.search('kelvane:recv'), -1, 'the limit is shared by all objects');
    // The two limits are separate; a stopped object takes its second too.
    assert.equal(b.advertise('s', 'l', 'u', 'n', 'x'), 0);
    assert.equal(a.advertise('s', 'l', 'u', 'n', 'x'), -1);
    await nextSecond();
    assert.equal(b.search('kelvane:recv'), 0);
    assert.equal(a.advertise(1, 2, 3, 4, 5), 0);
    assert.equal(a.stop(), 0);
});

test('a calendar clock that steps back does not hold searches off', { skip: !process.env.KELVANE_WALL_CLOCK_STEP }, () => {
    // The preloaded library steps this child's calendar clock back an hour after three seconds.
    const script = `
        const { KELVANEDiscovery } = require(${JSON.stringify(process.env.KELVANE_DISCOVERY_ADDON)});
        const d = new KELVANEDiscovery();
        const first = d.search('x');
        setTimeout(() => console.log(JSON.stringify([first, d.search('x'), d.search('x')])), 4000);`;
    const r = spawnSync(process.execPath, ['-e', script], {
        encoding: 'utf8', timeout: 20000,
        env: { ...process.env, LD_PRELOAD: process.env.KELVANE_WALL_CLOCK_STEP },
    });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), [0, 0, -1]);
});
