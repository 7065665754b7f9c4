// The page's link to the program: reports and requests through the web channel, and the queue
// that keeps the program's commands in order while a point list is on its way.
//
// The page's scripts are plain scripts loaded in order by map.html; they share the page's
// top-level names. map.js, the last, starts the map.
'use strict';

// ---- Reports to the program ---------------------------------------------------------------
let bridge = null;
const outbox = [];

function report(name, args) {
  if (bridge) {
    bridge[name].apply(bridge, args);
  } else {
    outbox.push([name, args]);
  }
}

// Asks the program; `done` gets its answer, or null while there is no channel to ask through.
function ask(name, args, done) {
  if (!bridge) {
    done(null);
    return;
  }
  bridge[name].apply(bridge, args.concat([done]));
}

// The channel speaks JSON, which has no NaN; "NaN" as text converts to a NaN double.
function num(v) {
  return Number.isFinite(v) ? v : 'NaN';
}

if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
  new QWebChannel(window.qt.webChannelTransport, function (channel) {
    if (!channel.objects.bridge) return;
    bridge = channel.objects.bridge;
    for (const [name, args] of outbox.splice(0)) bridge[name].apply(bridge, args);
  });
}

// ---- Commands -----------------------------------------------------------------------------
// While an out-of-band point list is on its way, later commands wait behind it, so that a
// fitBounds sent after setPoints fits the new points.
let busy = false;
const waiting = [];

function inOrder(fn) {
  return function () {
    if (busy) {
      waiting.push([fn, Array.from(arguments)]);
      return undefined;
    }
    return fn.apply(null, arguments);
  };
}

function drain() {
  while (!busy && waiting.length) {
    const [fn, args] = waiting.shift();
    fn.apply(null, args);
  }
}

// Commands that only move or report the view. Waiting right behind a list on its way, they are
// done as soon as the list's extent is known (its pyramid's top is in), and at once when it is
// known already, so that the list is fitted and drawn before its index arrives.
const viewCommands = new Set();

function aheadOfList(fn) {
  viewCommands.add(fn);
  const queued = inOrder(fn);
  return function () {
    if (busy && preview && waiting.length === 0) return fn.apply(null, arguments);
    return queued.apply(null, arguments);
  };
}

function runViewCommands() {
  while (waiting.length && viewCommands.has(waiting[0][0])) {
    const [fn, args] = waiting.shift();
    fn.apply(null, args);
  }
}
