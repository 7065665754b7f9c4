// A selected device's sightings: small dots coloured by signal and a circle of its spread
// radius around the estimate. Data come as numbers only.
'use strict';

let trailLayer = null;

// -90 dBm and weaker red, -40 and stronger green; no reading grey.
function signalColour(rssi) {
  if (typeof rssi !== 'number' || !Number.isFinite(rssi)) return '#9e9e9e';
  const t = Math.min(1, Math.max(0, (rssi + 90) / 50));
  return 'hsl(' + Math.round(t * 120) + ', 85%, 45%)';
}

function clearTrail() {
  if (trailLayer) {
    map.removeLayer(trailLayer);
    trailLayer = null;
  }
}

function setTrail(trail) {
  clearTrail();
  if (!trail || !Array.isArray(trail.dots)) return;
  trailLayer = L.layerGroup();
  const centre = trail.centre;
  if (Array.isArray(centre) && Number.isFinite(centre[0]) && Number.isFinite(centre[1]) &&
      Number.isFinite(trail.radius)) {
    L.circle([centre[0], centre[1]], {
      pane: 'skevlinHighlight', interactive: false, radius: Math.max(trail.radius, 1),
      color: '#ff3b6b', weight: 1, dashArray: '4 4', fillOpacity: 0.05,
    }).addTo(trailLayer);
  }
  for (const dot of trail.dots) {
    if (!Array.isArray(dot) || !Number.isFinite(dot[0]) || !Number.isFinite(dot[1])) continue;
    L.circleMarker([dot[0], dot[1]], {
      pane: 'skevlinHighlight', interactive: false, radius: 4,
      color: '#222', weight: 1, fillColor: signalColour(dot[2]), fillOpacity: 0.9,
    }).addTo(trailLayer);
  }
  trailLayer.addTo(map);
}

function trailDotCount() {
  if (!trailLayer) return 0;
  return trailLayer.getLayers().filter((l) => l instanceof L.CircleMarker && !(l instanceof L.Circle)).length;
}
