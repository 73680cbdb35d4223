// One camera: its pictures over a WebSocket, drawn as they come (newest wins), its sound,
// and talk-back from the microphone. The message format is described in the bridge's
// camera_socket.h. window.vantikCamera holds the counters (for tests and the curious).
'use strict';

const PICTURE = 1;
const SOUND = 2;
const TALK = 3;
const PICTURE_HEADER = 20;
const SOUND_HEADER = 6;
const RECONNECT_MS = 2000;
// What has come is acknowledged after every fourth picture or eighth sound block, and at
// the latest this long after anything came: the bridge sends at most eight pictures ahead.
const ACK_PICTURES = 4;
const ACK_SOUNDS = 8;
const ACK_MS = 250;

const name = decodeURIComponent(location.pathname.split('/')[2] || '');
const canvas = document.getElementById('picture');
const context2d = canvas.getContext('2d');
const soundButton = document.getElementById('sound');
const talkButton = document.getElementById('talk');
const toggle = document.getElementById('toggle');
const stateText = document.getElementById('state');
const statsText = document.getElementById('stats');
const failureText = document.getElementById('failure');
document.getElementById('name').textContent = name;
document.title = name + ' – Vantik bridge';

const counters = {
  connected: false, socketOpens: 0, state: '', width: 0, height: 0,
  pictures: 0, drawn: 0, skipped: 0, bytes: 0, delays: [],
  sound: { blocks: 0, played: 0, underruns: 0, cut: 0, peak: 0, buffered: 0, rate: 0 },
  talk: { allowed: false, state: 'off', sentSamples: 0, sentBlocks: 0, log: [] },
  failure: '',
};
window.vantikCamera = counters;

let socket = null;
let received = { pictures: 0, bytes: 0, picturesSinceAck: 0, soundSinceAck: 0 };
let ackTimer = null;
let newest = null;     // the newest picture not yet being decoded
let decoding = false;
let rateWindow = [];   // [time, bytes] of the last seconds, for the traffic figure

function now() {
  return performance.timeOrigin + performance.now();
}

function fail(text) {
  counters.failure = text;
  failureText.textContent = text;
}

// ---- pictures ---------------------------------------------------------------------------

async function drawPictures() {
  decoding = true;
  while (newest) {
    const picture = newest;
    newest = null;
    try {
      const bitmap = await createImageBitmap(new Blob([picture.jpeg], { type: 'image/jpeg' }));
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      context2d.drawImage(bitmap, 0, 0);
      bitmap.close();
      counters.drawn += 1;
      counters.delays.push(now() - picture.arrived);
      if (counters.delays.length > 2000) {
        counters.delays.splice(0, 1000);
      }
    } catch (error) {
      counters.skipped += 1;  // a picture the browser cannot decode
    }
  }
  decoding = false;
}

function onPicture(buffer) {
  const view = new DataView(buffer);
  const picture = {
    number: view.getUint32(4, true),
    arrived: view.getFloat64(8, true),
    jpeg: new Uint8Array(buffer, PICTURE_HEADER),
  };
  counters.pictures += 1;
  if (newest) {
    counters.skipped += 1;  // newest wins: the one waiting is never drawn
  }
  newest = picture;
  if (!decoding) {
    drawPictures();
  }
}

// ---- sound ------------------------------------------------------------------------------

let audio = null;      // AudioContext, made on the first click
let player = null;
let listening = false;

async function audioContext() {
  if (!audio) {
    audio = new AudioContext();
    await audio.audioWorklet.addModule('/web/audio-worklet.js');
  }
  if (audio.state !== 'running') {
    await audio.resume();
  }
  return audio;
}

async function setListening(on) {
  try {
    if (on && !player) {
      const ctx = await audioContext();
      player = new AudioWorkletNode(ctx, 'vantik-player', { outputChannelCount: [2] });
      player.port.onmessage = (event) => { counters.sound = event.data; };
      player.connect(ctx.destination);
    }
    listening = on;
    soundButton.setAttribute('aria-pressed', String(on));
    send({ type: 'sound', on });
  } catch (error) {
    fail('Cannot play sound: ' + error.message);
  }
}

function onSound(buffer) {
  if (!player || !listening) {
    return;
  }
  const view = new DataView(buffer);
  const channels = view.getUint8(1);
  const rate = view.getUint32(2, true);
  const samples = new Int16Array(buffer, SOUND_HEADER, (buffer.byteLength - SOUND_HEADER) >> 1);
  player.port.postMessage({ samples, rate, channels }, [buffer]);
}

// ---- talk-back --------------------------------------------------------------------------

let microphone = null;  // { stream, source, node, mute }
let talking = false;

async function openMicrophone() {
  if (microphone) {
    return microphone;
  }
  const ctx = await audioContext();
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 },
  });
  const source = ctx.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(ctx, 'vantik-microphone', { numberOfOutputs: 1 });
  const mute = ctx.createGain();
  mute.gain.value = 0;
  source.connect(node);
  node.connect(mute);
  mute.connect(ctx.destination);  // keeps the processor running; nothing is heard
  node.port.onmessage = (event) => {
    if (!talking || !socket || socket.readyState !== WebSocket.OPEN) {
      return;
    }
    const samples = event.data.samples;
    const message = new Uint8Array(2 + samples.byteLength);
    message[0] = TALK;
    message.set(new Uint8Array(samples.buffer), 2);
    socket.send(message.buffer);
    counters.talk.sentSamples += samples.length;
    counters.talk.sentBlocks += 1;
    if (counters.talk.log.length < 4000) {
      counters.talk.log.push([now(), counters.talk.sentSamples]);
    }
  };
  microphone = { stream, source, node, mute };
  return microphone;
}

async function setTalking(on) {
  if (on === talking) {
    return;
  }
  talking = on;
  talkButton.setAttribute('aria-pressed', String(on));
  if (on) {
    try {
      await openMicrophone();
    } catch (error) {
      talking = false;
      talkButton.setAttribute('aria-pressed', 'false');
      counters.talk.state = 'microphone refused';
      fail('Microphone refused: ' + error.message +
           (window.isSecureContext ? '' : ' (browsers give the microphone only to https:// pages or localhost)'));
      return;
    }
    if (talking) {
      send({ type: 'talk', on: true });
    }
  } else {
    send({ type: 'talk', on: false });
    if (microphone) {
      microphone.node.port.postMessage(null);
    }
  }
}

function onTalk(message) {
  counters.talk.state = message.state;
  if (message.state === 'open' && microphone) {
    microphone.node.port.postMessage({ rate: message.rate, channels: message.channels });
    fail('');
  } else if (message.state === 'refused') {
    talking = false;
    talkButton.setAttribute('aria-pressed', 'false');
    fail(message.reason || 'Talk-back refused');
  } else if (message.state === 'busy') {
    talking = false;
    talkButton.setAttribute('aria-pressed', 'false');
    fail('Someone else is talking to this camera');
  } else if (message.state === 'closed' && microphone) {
    microphone.node.port.postMessage(null);
  }
}

// ---- the socket -------------------------------------------------------------------------

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify(message));
  }
}

function acknowledge() {
  send({ type: 'ack', pictures: received.pictures, bytes: received.bytes });
  received.picturesSinceAck = 0;
  received.soundSinceAck = 0;
  clearTimeout(ackTimer);
  ackTimer = null;
}

function acknowledgeSoon() {
  if (received.picturesSinceAck >= ACK_PICTURES || received.soundSinceAck >= ACK_SOUNDS) {
    acknowledge();
  } else if (!ackTimer) {
    ackTimer = setTimeout(acknowledge, ACK_MS);
  }
}

function onState(message) {
  counters.state = message.state;
  counters.width = message.width;
  counters.height = message.height;
  counters.fps = message.fps;
  const talker = message.talker === 'other' ? ' · someone is talking' :
                 message.talker === 'you' ? ' · you are talking' : '';
  stateText.textContent = message.state + talker;
  const failed = !['streaming', 'connecting', 'idle'].includes(message.state);
  stateText.classList.toggle('failure', failed);
  if (failed) {
    fail('The camera cannot be shown: ' + message.state + '. The bridge keeps trying.');
  } else if (counters.failure.startsWith('The camera cannot be shown')) {
    fail('');
  }
  if (listening && message.state === 'streaming' && !(message.sound && message.sound.rate)) {
    soundButton.title = 'The camera sends no sound';
  }
  talkButton.disabled = !counters.talk.allowed || message.talker === 'other';
  const t = now();
  rateWindow = rateWindow.filter(([when]) => t - when < 3000);
  const traffic = rateWindow.length > 1 ?
    (received.bytes - rateWindow[0][1]) / ((t - rateWindow[0][0]) / 1000) : 0;
  rateWindow.push([t, received.bytes]);
  const recent = counters.delays.slice(-30);
  const delay = recent.length ? recent.reduce((a, b) => a + b, 0) / recent.length : NaN;
  statsText.textContent = [
    message.width ? message.width + ' × ' + message.height : 'no picture yet',
    Number(message.fps || 0).toFixed(1) + ' pictures/s',
    (traffic / 1024).toFixed(0) + ' KiB/s',
    isNaN(delay) ? '' : 'picture delay ' + delay.toFixed(0) + ' ms',
  ].filter(Boolean).join(' · ');
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(scheme + '//' + location.host + '/socket/' + encodeURIComponent(name));
  socket.binaryType = 'arraybuffer';
  received = { pictures: 0, bytes: 0, picturesSinceAck: 0, soundSinceAck: 0 };
  clearTimeout(ackTimer);
  ackTimer = null;
  socket.onopen = () => {
    counters.connected = true;
    counters.socketOpens += 1;
    fail('');
    if (listening) {
      send({ type: 'sound', on: true });
    }
    if (talking) {
      send({ type: 'talk', on: true });
    }
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        return;
      }
      if (message.type === 'hello') {
        counters.talk.allowed = Boolean(message.talk);
        talkButton.disabled = !message.talk;
        talkButton.title = message.talk ? 'Hold to talk' : 'Talk-back is off on this bridge';
      } else if (message.type === 'state') {
        onState(message);
      } else if (message.type === 'talk') {
        onTalk(message);
      }
      return;
    }
    const buffer = event.data;
    received.bytes += buffer.byteLength;
    counters.bytes = received.bytes;
    const kind = new Uint8Array(buffer, 0, 1)[0];
    if (kind === PICTURE) {
      received.pictures += 1;
      received.picturesSinceAck += 1;
      onPicture(buffer);
    } else if (kind === SOUND) {
      onSound(buffer);
      received.soundSinceAck += 1;
    }
    acknowledgeSoon();
  };
  socket.onclose = (event) => {
    counters.connected = false;
    counters.lastClose = event.code + ' ' + event.reason;
    fail(event.code === 1006 && counters.socketOpens === 0 ?
      'The bridge refused the connection (is this the bridge\'s own page?)' :
      'The connection to the bridge was lost; trying again');
    setTimeout(connect, RECONNECT_MS);
  };
}

soundButton.addEventListener('click', () => setListening(!listening));
// Hold to talk, or with the box ticked, press once to start and once to stop.
talkButton.addEventListener('pointerdown', (event) => {
  event.preventDefault();
  setTalking(toggle.checked ? !talking : true);
});
for (const end of ['pointerup', 'pointerleave', 'pointercancel']) {
  talkButton.addEventListener(end, () => {
    if (!toggle.checked) {
      setTalking(false);
    }
  });
}
toggle.addEventListener('change', () => {
  talkButton.textContent = toggle.checked ? 'Talk' : 'Hold to talk';
});
talkButton.disabled = true;
// For tests: the buttons' actions without a pointer.
window.vantikControls = { setListening, setTalking };
connect();
