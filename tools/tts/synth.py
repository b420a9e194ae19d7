#!/usr/bin/env python3
"""The offline voice: speaks texts with espeak-ng into WAV files.

The service runs it with the speech home's Python:

  synth.py engines
      the engines this script offers; answers {"engines": [...]}
  synth.py say --text-file T --out W [--engine E] [--voice V] [--speed S]
      one clip; answers {"seconds", "engine", "voice"}
  synth.py dialogue --script L --out W [--speed S]
      L is a JSON array of {"voice", "text"}; every line with words is spoken
      with its voice, a short pause between lines, all joined into one WAV;
      answers {"lines", "seconds"}

The answer is one JSON object on standard output; a failure exits non-zero
with its reason as the last line of standard error. The output file is
written whole (a partial file is renamed into place only when complete).

Voices: the service names neural voices ("en_US-lessac-medium"); this voice
has its own, so the first voice a dialogue names speaks with the first of
REZ_ESPEAK_VOICES (default "en,en+f3"), the second with the second, and so
on round the list. A say clip uses the voice it names when that is one of
the list, else the first.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import wave

ENGINE_ID = "espeak-ng"
BASE_WORDS_PER_MINUTE = 175
PAUSE_SECONDS = 0.35


class Failure(Exception):
    pass


def espeak_program():
    found = shutil.which("espeak-ng")
    if not found:
        raise Failure("espeak-ng is not installed — install the espeak-ng package")
    return found


def voice_list():
    names = [v.strip() for v in os.environ.get("REZ_ESPEAK_VOICES", "en,en+f3").split(",")]
    return [v for v in names if v] or ["en"]


def words_per_minute(speed):
    return max(80, min(450, round(BASE_WORDS_PER_MINUTE * speed)))


def speak(program, text, voice, speed, out, workdir):
    # The text goes through a file, never the command line, so no text can
    # turn into an option.
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=workdir, suffix=".txt", delete=False) as f:
        f.write(text)
        text_file = f.name
    try:
        run = subprocess.run(
            [program, "-v", voice, "-s", str(words_per_minute(speed)), "-w", out, "-f", text_file],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    finally:
        os.unlink(text_file)
    if run.returncode != 0:
        lines = [l.strip() for l in run.stderr.splitlines() if l.strip()]
        raise Failure(lines[-1] if lines else "espeak-ng exited with %d" % run.returncode)


def read_clip(path):
    with wave.open(path, "rb") as w:
        return w.getparams(), w.readframes(w.getnframes())


def write_whole(out, params, chunks):
    part = out + ".part"
    try:
        with wave.open(part, "wb") as w:
            w.setnchannels(params.nchannels)
            w.setsampwidth(params.sampwidth)
            w.setframerate(params.framerate)
            for c in chunks:
                w.writeframes(c)
        os.replace(part, out)
    except BaseException:
        if os.path.exists(part):
            os.unlink(part)
        raise
    frames = sum(len(c) for c in chunks) // (params.nchannels * params.sampwidth)
    return frames / params.framerate


def engines():
    available = shutil.which("espeak-ng") is not None
    return {"engines": [{
        "id": ENGINE_ID, "name": "eSpeak NG", "available": available, "quality": "basic",
        "voices": [{"id": v, "label": v, "installed": available} for v in voice_list()],
        "note": "" if available else "install the espeak-ng package"}]}


def say(args, program):
    with open(args.text_file, encoding="utf-8") as f:
        text = f.read()
    if not text.strip():
        raise Failure("nothing to say")
    voices = voice_list()
    voice = args.voice if args.voice in voices else voices[0]
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.wav")
        speak(program, text, voice, args.speed, clip, work)
        params, frames = read_clip(clip)
    seconds = write_whole(args.out, params, [frames])
    return {"seconds": round(seconds, 3), "engine": ENGINE_ID, "voice": voice}


def dialogue(args, program):
    with open(args.script, encoding="utf-8") as f:
        lines = json.load(f)
    if not isinstance(lines, list):
        raise Failure("the line script is not a list")
    voices = voice_list()
    assigned = {}
    chunks = []
    params = None
    spoken = 0
    with tempfile.TemporaryDirectory() as work:
        for i, line in enumerate(lines):
            if not isinstance(line, dict):
                raise Failure("line %d of the script is not an object" % (i + 1))
            text = line.get("text")
            if not isinstance(text, str) or not text.strip():
                continue
            name = line.get("voice") if isinstance(line.get("voice"), str) else ""
            if name not in assigned:
                assigned[name] = voices[len(assigned) % len(voices)]
            clip = os.path.join(work, "%05d.wav" % i)
            speak(program, text, assigned[name], args.speed, clip, work)
            p, frames = read_clip(clip)
            if params is None:
                params = p
            elif (p.nchannels, p.sampwidth, p.framerate) != (params.nchannels, params.sampwidth, params.framerate):
                raise Failure("the voices spoke in different audio formats")
            if chunks:
                pause = int(params.framerate * PAUSE_SECONDS)
                chunks.append(b"\x00" * (pause * params.nchannels * params.sampwidth))
            chunks.append(frames)
            spoken += 1
    if not spoken:
        raise Failure("there is nothing to read")
    seconds = write_whole(args.out, params, chunks)
    return {"lines": spoken, "seconds": round(seconds, 3)}


def main(argv):
    parser = argparse.ArgumentParser(prog="synth.py")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("engines")
    s = sub.add_parser("say")
    s.add_argument("--text-file", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--engine", default="auto")
    s.add_argument("--voice", default="")
    s.add_argument("--speed", type=float, default=1.0)
    d = sub.add_parser("dialogue")
    d.add_argument("--script", required=True)
    d.add_argument("--out", required=True)
    d.add_argument("--speed", type=float, default=1.0)
    args = parser.parse_args(argv)
    if args.command == "engines":
        print(json.dumps(engines()))
        return 0
    try:
        program = espeak_program()
        answer = say(args, program) if args.command == "say" else dialogue(args, program)
    except (Failure, OSError, ValueError, wave.Error) as e:
        print(str(e), file=sys.stderr)
        return 1
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
