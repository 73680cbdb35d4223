// The wall: every camera as a tile with a picture refreshed a few times a second (from its
// snapshot), its name, its state and its rate. A tile out of sight is not refreshed.
// The page holds at most two requests to the bridge at a time, so however many cameras it
// shows it leaves the browser's other connections to the bridge free.
'use strict';

const REFRESH_MS = 300;        // between the end of one snapshot and the next request
const FAILED_REFRESH_MS = 3000;
const LIST_MS = 1000;
const MAX_REQUESTS = 2;

let requests = 0;
const waiting = [];  // starts of requests waiting for a free place, oldest first

// Runs `start` once fewer than MAX_REQUESTS are under way; `urgent` ones jump the queue.
function whenFree(start, urgent) {
  if (requests < MAX_REQUESTS) {
    requests += 1;
    start();
  } else if (urgent) {
    waiting.unshift(start);
  } else {
    waiting.push(start);
  }
}

// One request has ended: its place goes to the next waiting one.
function requestEnded() {
  const next = waiting.shift();
  if (next) {
    next();
  } else {
    requests -= 1;
  }
}

const wall = document.getElementById('wall');
const summary = document.getElementById('summary');
const tiles = new Map();  // name -> tile
// For tests and the curious: what the wall has shown so far.
window.vantikWall = { tiles: 0, pictures: 0, failures: 0, listed: 0 };

function cameraPath(name) {
  return '/camera/' + encodeURIComponent(name) + '/';
}

function makeTile(name) {
  const link = document.createElement('a');
  link.className = 'tile';
  link.href = cameraPath(name);
  const img = document.createElement('img');
  img.alt = name;
  const caption = document.createElement('div');
  caption.className = 'caption';
  const title = document.createElement('span');
  title.className = 'name';
  title.textContent = name;
  const state = document.createElement('span');
  state.className = 'state';
  caption.append(title, state);
  link.append(img, caption);
  wall.append(link);

  const tile = { name, link, img, state, visible: true, loading: false, timer: 0, loaded: 0 };
  const next = (wait) => {
    clearTimeout(tile.timer);
    tile.timer = setTimeout(() => load(tile), wait);
  };
  img.addEventListener('load', () => {
    requestEnded();
    tile.loading = false;
    tile.loaded += 1;
    window.vantikWall.pictures += 1;
    next(REFRESH_MS);
  });
  img.addEventListener('error', () => {
    requestEnded();
    tile.loading = false;
    window.vantikWall.failures += 1;
    next(FAILED_REFRESH_MS);
  });
  tile.next = next;
  return tile;
}

function load(tile) {
  if (!tile.visible || tile.loading) {
    return;
  }
  tile.loading = true;
  whenFree(() => {
    tile.img.src = cameraPath(tile.name) + 'snapshot.jpg?t=' + Date.now();
  }, false);
}

const observer = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const tile = entry.target.vantikTile;
    tile.visible = entry.isIntersecting;
    if (tile.visible) {
      load(tile);
    }
  }
}) : null;

function describe(camera) {
  if (camera.state === 'streaming') {
    const size = camera.width ? camera.width + '×' + camera.height + ' · ' : '';
    return size + Number(camera.fps || 0).toFixed(1) + '/s';
  }
  return camera.state || '';
}

async function fetchList() {
  await new Promise((resolve) => whenFree(resolve, true));
  try {
    const reply = await fetch('/cameras', { cache: 'no-store' });
    if (!reply.ok) {
      throw new Error('the bridge answered ' + reply.status);
    }
    return await reply.json();
  } finally {
    requestEnded();
  }
}

async function refreshList() {
  try {
    const cameras = await fetchList();
    window.vantikWall.listed += 1;
    for (const camera of cameras) {
      let tile = tiles.get(camera.name);
      if (!tile) {
        tile = makeTile(camera.name);
        tiles.set(camera.name, tile);
        tile.link.vantikTile = tile;
        if (observer) {
          observer.observe(tile.link);
        }
        load(tile);
      }
      tile.state.textContent = describe(camera);
      const failed = !['streaming', 'connecting', 'idle'].includes(camera.state);
      tile.link.classList.toggle('failed', failed);
      tile.link.title = camera.name + ': ' + (camera.state || '');
    }
    window.vantikWall.tiles = tiles.size;
    const streaming = cameras.filter((c) => c.state === 'streaming').length;
    summary.textContent = cameras.length + ' cameras, ' + streaming + ' streaming';
    summary.classList.remove('failure');
  } catch (error) {
    summary.textContent = 'Cannot reach the bridge: ' + error.message;
    summary.classList.add('failure');
  }
  setTimeout(refreshList, LIST_MS);
}

refreshList();
