// What lies under the points: the built-in world map, drawn below the tiles so that land and
// borders show wherever no tile does, and the tile layer of an offline map file.
'use strict';

const WORLD_PANE = 'skevlinWorld';
let worldLayers = null;   // [land, borders], made once from the shipped data

function themeColour(name) {
  return getComputedStyle(document.body).getPropertyValue(name).trim();
}

// Null when the program was set up without the data: the theme's background alone shows.
function worldFeatures() {
  const topo = window.skevlinWorldAtlas;
  if (!topo || !topo.objects || !window.topojson) return null;
  return {
    land: topojson.feature(topo, topo.objects.land),
    borders: topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b),
  };
}

// Draws the world map in the colours of the theme now on the page's body.
function drawWorld(map) {
  if (!worldLayers) {
    const features = worldFeatures();
    if (!features) return;
    const pane = map.createPane(WORLD_PANE);
    pane.style.zIndex = 150;   // below the tiles (200)
    pane.style.pointerEvents = 'none';
    const shared = { renderer: L.canvas({ pane: WORLD_PANE }), interactive: false };
    worldLayers = [L.geoJSON(features.land, shared), L.geoJSON(features.borders, shared)];
    for (const layer of worldLayers) layer.addTo(map);
  }
  worldLayers[0].setStyle({
    stroke: true, color: themeColour('--world-coast'), weight: 1,
    fill: true, fillColor: themeColour('--world-land'), fillOpacity: 1,
  });
  worldLayers[1].setStyle({ color: themeColour('--world-border'), weight: 0.8, fill: false });
}

function worldShown(map) {
  return !!worldLayers && map.hasLayer(worldLayers[0]);
}

// For the benchmark, which measures the map with and without it.
function showWorld(map, on) {
  if (!worldLayers) return;
  for (const layer of worldLayers) {
    if (on) layer.addTo(map);
    else map.removeLayer(layer);
  }
}

function zoomOf(value, fallback) {
  return Number.isInteger(value) && value >= 0 && value <= 30 ? value : fallback;
}

// The tiles of an offline map file, which the program serves by z/x/y; null when none is in use.
// Below the file's lowest zoom the world map shows; above its highest its tiles are enlarged.
function offlineTileLayer(offline) {
  if (!offline || typeof offline.urlTemplate !== 'string') return null;
  const options = {
    attribution: typeof offline.attribution === 'string' ? offline.attribution : '',
    minZoom: zoomOf(offline.minZoom, 0),
    maxNativeZoom: zoomOf(offline.maxZoom, 19),
    maxZoom: 20,
  };
  const b = offline.bounds;   // [south, west, north, east]
  if (Array.isArray(b) && b.length === 4 && b.every(Number.isFinite) && b[0] < b[2] && b[1] < b[3])
    options.bounds = L.latLngBounds([b[0], b[1]], [b[2], b[3]]);
  return L.tileLayer(offline.urlTemplate, options);
}
