// Work over every point of a large list, in slices: between them the page's thread is free to
// draw frames (the window waits for the page's next one) and to take the program's commands.
// A pass does its first slice at once, so a list of a slice's points or fewer is done in one go.
'use strict';

const SLICE_MS = 12;
const SLICE_POINTS = 1 << 15;   // points between two looks at the clock
let sliceMs = SLICE_MS;
let slicePoints = SLICE_POINTS;
// Off only while a draw from every point is measured (map.js): then a pass is one task.
let slicing = true;

// Callbacks run after whatever else the page's thread has waiting, in the order given.
const laterQueue = [];
const laterChannel = new MessageChannel();
laterChannel.port1.onmessage = function () { laterQueue.shift()(); };

function later(fn) {
  laterQueue.push(fn);
  laterChannel.port2.postMessage(null);
}

// Whether ok(from, to) holds for every range of [0, n), found in slices; done(answer).
function allInSlices(n, ok, alive, done) {
  let good = true;
  inSlices(n, function (from, to) { good = good && ok(from, to); }, alive, function () { done(good); });
}

// visit(from, to) over [0, n) in slices, then done(); nothing more once alive() turns false.
function inSlices(n, visit, alive, done) {
  let at = 0;
  (function slice() {
    if (!alive()) return;
    const t0 = performance.now();
    do {
      const end = Math.min(n, at + slicePoints);
      visit(at, end);
      at = end;
    } while (at < n && (!slicing || performance.now() - t0 < sliceMs));
    if (at < n) later(slice);
    else done();
  })();
}
