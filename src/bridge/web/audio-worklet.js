// The camera page's two sound processors, running on the browser's audio thread.
//
// vantik-player: plays the camera's 16-bit PCM (posted as {samples, rate, channels}),
// resampled to the context's rate. A jitter buffer of about 80 ms fills before playing
// starts and again after it ran dry; more than 400 ms waiting is cut back to 80 ms, so the
// sound never drifts behind the picture. Posts its counters four times a second.
//
// vantik-microphone: takes the microphone, resamples it to the camera's talk format (posted
// as {rate, channels}; nothing is sent before) and posts 16-bit PCM in blocks of 20 ms.
'use strict';

// Linear resampling of a stream that arrives in blocks: `pos` is where the next output
// sample lies, in input frames, counted from the previous block's last frame (-1).
class Resampler {
  constructor() {
    this.pos = -1;
    this.last = [0, 0];
  }

  // `read(i, c)` gives frame i, channel c of a block of `frames`; `write(values)` takes one
  // output frame per call (an array of `channels` floats).
  run(frames, channels, step, read, write) {
    const out = new Array(channels);
    let pos = this.pos;
    while (pos < frames - 1) {
      const i = Math.floor(pos);
      const f = pos - i;
      for (let c = 0; c < channels; c++) {
        const a = i < 0 ? this.last[c] : read(i, c);
        const b = read(i + 1, c);
        out[c] = a + (b - a) * f;
      }
      write(out);
      pos += step;
    }
    this.pos = pos - frames;
    for (let c = 0; c < channels; c++) {
      this.last[c] = frames > 0 ? read(frames - 1, c) : this.last[c];
    }
  }
}

class Player extends AudioWorkletProcessor {
  constructor() {
    super();
    this.size = sampleRate * 2;
    this.left = new Float32Array(this.size);
    this.right = new Float32Array(this.size);
    this.start = 0;
    this.count = 0;
    this.playing = false;
    this.target = Math.round(sampleRate * 0.08);
    this.most = Math.round(sampleRate * 0.4);
    this.resampler = new Resampler();
    this.counters = { blocks: 0, played: 0, underruns: 0, cut: 0, peak: 0, buffered: 0, rate: 0 };
    this.sinceReport = 0;
    this.port.onmessage = (event) => this.push(event.data);
  }

  push({ samples, rate, channels }) {
    this.counters.blocks += 1;
    this.counters.rate = rate;
    const frames = samples.length / channels;
    const read = (i, c) => samples[i * channels + (channels === 2 ? c : 0)] / 32768;
    this.resampler.run(frames, 2, rate / sampleRate, read, (values) => {
      if (this.count === this.size) {
        return;
      }
      const at = (this.start + this.count) % this.size;
      this.left[at] = values[0];
      this.right[at] = values[1];
      this.count += 1;
    });
    if (this.count > this.most) {
      const drop = this.count - this.target;
      this.start = (this.start + drop) % this.size;
      this.count -= drop;
      this.counters.cut += 1;
    }
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const frames = output[0].length;
    if (!this.playing && this.count >= this.target) {
      this.playing = true;
    }
    if (this.playing) {
      if (this.count < frames) {
        this.playing = false;
        this.counters.underruns += 1;
      } else {
        for (let i = 0; i < frames; i++) {
          const at = (this.start + i) % this.size;
          const l = this.left[at];
          output[0][i] = l;
          if (output.length > 1) {
            output[1][i] = this.right[at];
          }
          this.counters.peak = Math.max(this.counters.peak, Math.abs(l));
        }
        this.start = (this.start + frames) % this.size;
        this.count -= frames;
        this.counters.played += frames;
      }
    }
    this.sinceReport += frames;
    if (this.sinceReport >= sampleRate / 4) {
      this.sinceReport = 0;
      this.counters.buffered = this.count;
      this.port.postMessage(this.counters);
    }
    return true;
  }
}

class Microphone extends AudioWorkletProcessor {
  constructor() {
    super();
    this.format = null;
    this.resampler = new Resampler();
    this.block = null;
    this.filled = 0;
    this.port.onmessage = (event) => {
      this.format = event.data && event.data.rate ? event.data : null;
      this.resampler = new Resampler();
      this.filled = 0;
      if (this.format) {
        const frames = Math.round(this.format.rate * 0.02);
        this.block = new Int16Array(frames * this.format.channels);
      }
    };
  }

  process(inputs) {
    const input = inputs[0];
    if (!this.format || input.length === 0) {
      return true;
    }
    const { rate, channels } = this.format;
    const mono = input[0];
    this.resampler.run(mono.length, channels, sampleRate / rate, (i) => mono[i], (values) => {
      for (let c = 0; c < channels; c++) {
        const v = Math.max(-1, Math.min(1, values[c]));
        this.block[this.filled++] = Math.round(v * 32767);
      }
      if (this.filled === this.block.length) {
        const full = this.block;
        this.block = new Int16Array(full.length);
        this.port.postMessage({ samples: full }, [full.buffer]);
        this.filled = 0;
      }
    });
    return true;
  }
}

registerProcessor('vantik-player', Player);
registerProcessor('vantik-microphone', Microphone);
