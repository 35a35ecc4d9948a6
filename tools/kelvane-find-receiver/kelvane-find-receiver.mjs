#!/usr/bin/env node
// Finds a receiver on the local network with the discovery add-on, as the desktop application
// does: searches for "kelvane:recv" once a second and prints the first answer as one JSON line.
// Usage: kelvane-find-receiver.mjs <kelvanediscovery.node> [timeout-ms [receiver name]]
// Exits 0 with the answer, 1 when none came within the time-out (default 10000 ms). With a name,
// only a receiver of that name counts.
import { createRequire } from 'node:module';

const [addonPath, timeoutText = '10000', name] = process.argv.slice(2);
if (!addonPath) {
    console.error('usage: kelvane-find-receiver.mjs <kelvanediscovery.node> [timeout-ms [name]]');
    process.exit(2);
}
const timeoutMs = Number.parseInt(timeoutText, 10);
if (!(timeoutMs > 0)) {
    console.error(`kelvane-find-receiver: not a time-out: ${timeoutText}`);
    process.exit(2);
}

const { KELVANEDiscovery } = createRequire(import.meta.url)(addonPath);
let found = null;
// An announcement of a receiver counts as well as an answer to a search.
const take = (e) => {
    if (found || !e || !e.ip) return;
    if ((e.st ?? e.nt) !== 'kelvane:recv' || (e.nts && e.nts !== 'ssdp:alive')) return;
    if (name !== undefined && e.name !== name) return;
    found = e;
};
const discovery = new KELVANEDiscovery(take, take, () => {});
if (discovery.start() !== 0) {
    console.error('kelvane-find-receiver: the discovery add-on did not start');
    process.exit(1);
}

const end = Date.now() + timeoutMs;
// The add-on allows one search per calendar second; a refused one is tried again next tick.
const timer = setInterval(() => {
    if (found || Date.now() >= end) {
        clearInterval(timer);
        discovery.stop();
        if (!found) {
            console.error(`kelvane-find-receiver: no receiver answered within ${timeoutMs} ms`);
            process.exit(1);
        }
        console.log(JSON.stringify(found));
        return;
    }
    discovery.search('kelvane:recv');
}, 100);
