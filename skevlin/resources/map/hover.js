// The pointer: what lies under it, the hover card of a point or cluster, clicks and
// double-clicks.
//
// Every text that comes from a survey file is shown through textContent only: SSIDs are
// chosen by whoever runs an access point.
'use strict';

const HOVER_FIELDS = [['bssid', 'BSSID'], ['type', 'Type'], ['signal', 'Signal'],
  ['channel', 'Channel'], ['encryption', 'Encryption']];
const card = document.getElementById('hover-card');

function hitAt(containerPoint) {
  if (stale) return -1;
  const lp = map.containerPointToLayerPoint(containerPoint);
  const x = lp.x - drawOrigin.x, y = lp.y - drawOrigin.y;
  for (let j = hitCount - 1; j >= 0; j--) {
    const dx = hitX[j] - x, dy = hitY[j] - y, r = hitR[j];
    if (dx * dx + dy * dy <= r * r) return j;
  }
  return -1;
}

function line(cls, text) {
  const div = document.createElement('div');
  div.className = cls;
  div.textContent = text;
  return div;
}

function showCard(containerPoint, lines) {
  card.replaceChildren(...lines);
  card.hidden = false;
  const size = map.getSize();
  const w = card.offsetWidth, h = card.offsetHeight;
  let x = containerPoint.x + 14, y = containerPoint.y + 14;
  if (x + w > size.x) x = Math.max(0, containerPoint.x - 14 - w);
  if (y + h > size.y) y = Math.max(0, containerPoint.y - 14 - h);
  card.style.left = x + 'px';
  card.style.top = y + 'px';
}

function hideCard() {
  card.hidden = true;
}

// The point under the pointer and its record once known. Each point hovered asks for its
// record at once; an answer for any request but the last one is dropped.
let hovered = -1;
let hoverRecord = null;
let hoverSerial = 0;
let hoverPoint = null;

function dropHover() {
  hideCard();
  hovered = -1;
  hoverRecord = null;
  hoverSerial++;
}

// The records of the single points on show, asked for together after each draw while they are
// few: the pointer mostly reaches a point after its record has come.
const NEARBY_MAX = 500;   // as the program's bridge takes at once
let nearby = new Map();
let nearbySerial = 0;
let nearbyWaiting = new Map();   // point asked for with the others → callbacks waiting for its record

// The callbacks still waiting for records of the last request ask for them one by one.
function stopWaiting() {
  const waiting = nearbyWaiting;
  nearbyWaiting = new Map();
  for (const [k, callbacks] of waiting) {
    for (const done of callbacks) askRecord(k, done);
  }
}

function forgetNearby() {
  nearbySerial++;
  nearby = new Map();
  stopWaiting();
}

function askNearby() {
  forgetNearby();
  if (objects || stale || !listName) return;
  const ids = [];
  for (let j = 0; j < hitCount; j++) {
    if (hitId[j] < 0) continue;
    if (ids.length === NEARBY_MAX) return;
    ids.push(hitId[j]);
  }
  if (ids.length === 0) return;
  const serial = nearbySerial;
  for (const k of ids) nearbyWaiting.set(k, []);
  ask('point_records', [listName, ids], function (text) {
    if (serial !== nearbySerial) return;
    const records = typeof text === 'string' && text !== '' ? JSON.parse(text) : [];
    for (let i = 0; i < ids.length; i++) if (records[i]) nearby.set(ids[i], records[i]);
    const waiting = nearbyWaiting;
    nearbyWaiting = new Map();
    for (const [k, callbacks] of waiting) {
      const p = nearby.get(k);
      for (const done of callbacks) {
        if (p) done(p);
        else askRecord(k, done);
      }
    }
  });
}

function recordCard(p, containerPoint) {
  const ssid = typeof p.ssid === 'string' && p.ssid !== '' ? p.ssid : '(no SSID)';
  const lines = [line('title', ssid)];
  for (const [key, label] of HOVER_FIELDS) {
    if (p[key] !== undefined && p[key] !== null) lines.push(line('line', label + ': ' + String(p[key])));
  }
  showCard(containerPoint, lines);
}

function hoverCard(id, containerPoint) {
  hoverPoint = containerPoint;
  if (id === hovered) {
    if (hoverRecord) recordCard(hoverRecord, containerPoint);
    return;
  }
  dropHover();
  hovered = id;
  const serial = hoverSerial, t0 = performance.now();
  recordOf(id, function (p) {
    if (serial !== hoverSerial || !p) return;   // the pointer has moved on, or the list has changed
    hoverRecord = p;
    recordCard(p, hoverPoint);
    timing.hover = performance.now() - t0;
    report('notify_hover', [id, p]);
  });
}

// Hover, click and double-click on the map.
function followPointer() {
  map.on('mousemove', function (e) {
    const j = hitAt(e.containerPoint);
    map.getContainer().style.cursor = j >= 0 ? 'pointer' : '';
    if (j < 0) {
      dropHover();
      return;
    }
    const id = hitId[j];
    if (id < 0) {
      dropHover();
      const members = clusterSize[-id - 1].toLocaleString('en-US');
      showCard(e.containerPoint, [line('title', members + ' devices'),
        line('line', 'Double-click to zoom in')]);
      return;
    }
    hoverCard(id, e.containerPoint);
  });

  map.on('mouseout', dropHover);
  map.on('moveend', function () { whenDrawn(askNearby); });   // once the redraw draw.js asked for is done

  // A card from before a pan or zoom would describe whatever now lies under it.
  map.on('movestart zoomstart', dropHover);

  map.on('click', function (e) {
    const j = hitAt(e.containerPoint);
    if (j >= 0 && hitId[j] >= 0) report('notify_click', [hitId[j]]);
  });

  map.on('dblclick', function (e) {
    const j = hitAt(e.containerPoint);
    if (j >= 0 && hitId[j] < 0) {
      const slot = -hitId[j] - 1;
      const sw = map.unproject([clusterExt[4 * slot], clusterExt[4 * slot + 3]], drawZoom);
      const ne = map.unproject([clusterExt[4 * slot + 2], clusterExt[4 * slot + 1]], drawZoom);
      map.fitBounds(L.latLngBounds(sw, ne), { padding: [40, 40], maxZoom: map.getMaxZoom() });
      return;
    }
    const shift = e.originalEvent && e.originalEvent.shiftKey;
    map.setZoomAround(e.containerPoint, map.getZoom() + (shift ? -1 : 1));
  });
}
