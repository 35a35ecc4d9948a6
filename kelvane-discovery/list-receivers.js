#!/usr/bin/env node
// Lists the receivers on the local network: searches for them every second for a few seconds,
// listens to their announcements, and prints each receiver once.
//
//   node list-receivers.js [seconds] [path of kelvanediscovery.node]
//
// The add-on's path may also come from KELVANE_DISCOVERY_ADDON; by default it is the one of a
// release build tree beside this folder.
'use strict';
const path = require('node:path');

const seconds = Number(process.argv[2] || 5);
const addonPath = process.argv[3] || process.env.KELVANE_DISCOVERY_ADDON ||
    path.join(__dirname, '..', 'build', 'release', 'lib', 'kelvanediscovery.node');
const { KELVANEDiscovery } = require(addonPath);

const receivers = new Map();  // by USN
function found(event) {
    if (event.st !== 'kelvane:recv' && event.nt !== 'kelvane:recv') return;
    if (receivers.has(event.usn)) return;
    receivers.set(event.usn, event);
    console.log(`${event.name}\t${event.ip}\t${event.usn}\tsecurity: ${event.security}`);
}

const discovery = new KELVANEDiscovery(found, found, () => console.log('(network changed)'));
discovery.start();
const search = () => discovery.search('kelvane:recv');
search();
const timer = setInterval(search, 1000);
setTimeout(() => {
    clearInterval(timer);
    discovery.stop();
    console.log(`${receivers.size} receiver(s) found`);
}, seconds * 1000);
