#!/usr/bin/python3
"""The Python peer of word_segmentation_bench: Debian's python3-jieba over the same cue texts.

Usage: word_segmentation_bench.py [--count N] [--repeat R] [CORPUS_JSON]

Loads jieba's dictionary (timed), then times jieba.lcut over N cue texts (the corpus's "cues",
repeated in order up to N), best of R runs, and prints one JSON line: load_seconds,
cut_seconds (wall), cut_cpu_seconds (processor time), texts, tokens, digest (SHA-256 of the cut). jieba caches its prefix dictionary in $TMPDIR: give a fresh TMPDIR
to time the build from dict.txt.
"""
import argparse
import hashlib
import json
import os
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("corpus", nargs="?",
                        default=os.path.join(here, "..", "tests", "fixtures", "core", "word_segmentation_corpus.json"))
    args = parser.parse_args()

    cues = json.load(open(args.corpus, encoding="utf-8"))["cues"]
    texts = [cues[i % len(cues)] for i in range(args.count)]

    started = time.perf_counter()
    import jieba
    jieba.setLogLevel(60)
    jieba.initialize()
    load_seconds = time.perf_counter() - started

    # The digest of the cut: every token as its UTF-8 length, ":", its bytes, in order.
    digest = hashlib.sha256()
    for t in texts:
        for token in jieba.lcut(t):
            data = token.encode("utf-8")
            digest.update(str(len(data)).encode("ascii") + b":" + data)

    best = best_cpu = None
    tokens = 0
    for _ in range(args.repeat):
        started, started_cpu = time.perf_counter(), time.process_time()
        tokens = sum(len(jieba.lcut(t)) for t in texts)
        elapsed, elapsed_cpu = time.perf_counter() - started, time.process_time() - started_cpu
        best = elapsed if best is None else min(best, elapsed)
        best_cpu = elapsed_cpu if best_cpu is None else min(best_cpu, elapsed_cpu)
    print(json.dumps({"load_seconds": load_seconds, "cut_seconds": best, "cut_cpu_seconds": best_cpu,
                      "texts": len(texts), "tokens": tokens,
                      "digest": digest.hexdigest()}))


if __name__ == "__main__":
    main()
