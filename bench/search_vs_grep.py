#!/usr/bin/env python3
"""Times `keepd search` over a large index next to grep over the same files, in the same run.

Generates catalog.tsv and fulltext.tsv of N records (realistic field lengths, some non-ASCII
names and subjects) in a temporary folder, then times, each as the best of several runs with the
files in the page cache:
  keepd search from:<x> / subject:<x>  against  LC_ALL=C grep -F -i -c <x> catalog.tsv
  keepd search text:<word>             against  grep -F -w -c <word> fulltext.tsv in the C.UTF-8
                                       locale (an operator's shell), and in the C locale
for field terms and text words whose first letter is rare and common in the data. The
locale of every grep is set here, never inherited: case-insensitive grep is about twice as
slow in a UTF-8 locale, which would flatter us.
and reports the peak memory of every command (its own high-water mark, see peak.py).

usage: bench/search_vs_grep.py [--keepd build/keepd/keepd] [--n 1000000] [--dir /var/tmp] [--runs 3] [--results]

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak import run_peak  # noqa: E402

FIRST = ["Anna", "Peter", "Maria", "Thomas", "Laura", "Michael", "Julia", "Daniel", "Sarah", "Stefan",
         "Jürgen", "Zoë", "Åsa", "Björn", "François", "Σοφία", "Łukasz", "Renée", "Ümit", "Chloé"]
LAST = ["Schmidt", "Meyer", "Weber", "Fischer", "Wagner", "Becker", "Hoffmann", "Schulz", "Koch",
        "Müller", "Ørsted", "Dvořák", "Nuñez", "Öztürk", "Παπαδόπουλος", "Wójcik", "Larsen", "Dubois"]
DOMAINS = ["example.com", "supplier.example", "acme-industries.example", "bank.example",
           "logistics.example", "law-firm.example", "customer.example", "mail.example.org",
           "contoso-holding.example", "partner.example"] * 9 + ["northwind-traders.example"]
SUBJECTS = ["Invoice {n} for March", "Re: Order confirmation #{n}", "AW: Lieferung {n} verzögert",
            "Quarterly report Q{q} {y}", "Fwd: Contract draft v{q}", "Meeting notes {y}-{m:02d}-{d:02d}",
            "Rechnung Nr. {n} – Zahlungserinnerung", "Σχετικά με την παραγγελία {n}",
            "Payment reminder: account {n}", "ご注文 {n} の確認", "Re: Re: Shipment {n} tracking update",
            "Board minutes and resolutions, {y}"]
WORDS = ["invoice", "order", "payment", "shipment", "contract", "meeting", "report", "account", "delivery",
         "price", "total", "amount", "regards", "please", "attached", "thanks", "best", "customer", "supplier",
         "date", "from", "subject", "message", "content", "type", "text", "plain", "charset", "utf", "mime",
         "version", "received", "by", "with", "esmtps", "id", "for", "journal", "envelope", "captured"]
# Each in about 2 % of the records; never hexadecimal words, so never in a digest. "quarterly"
# starts with a rare letter, "settlement" with one of the most common: a search that only
# looks for the first byte is fast for the first and slow for the second.
TEXT_WORD = "quarterly"
COMMON_WORD = "settlement"


def person(rnd):
    first, last = rnd.choice(FIRST), rnd.choice(LAST)
    local = f"{first[0]}.{last}".lower().encode("ascii", "ignore").decode() or "info"
    return first, last, f"{local}{rnd.randrange(100)}@{rnd.choice(DOMAINS)}"


def vocabulary(rnd, size):
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = set(WORDS)
    while len(vocab) < size:
        n = min(2 + int(rnd.expovariate(0.22)), 20)
        word = "".join(rnd.choice(letters) for _ in range(n))
        if rnd.random() < 0.15:
            word += str(rnd.randrange(10000))
        vocab.add(word)
    vocab.discard(TEXT_WORD)
    vocab.discard(COMMON_WORD)
    return sorted(vocab)


def token_bodies(rnd, vocab, count, tokens):
    """Distinct token lists shared between records, like mails of one kind."""
    bodies = []
    for i in range(count):
        k = max(10, int(rnd.gauss(tokens, tokens / 3)))
        picked = WORDS[:rnd.randrange(20, len(WORDS))] + rnd.sample(vocab, k)
        if i % 50 == 0:
            picked.insert(rnd.randrange(len(picked)), TEXT_WORD)
        if i % 50 == 25:
            picked.insert(rnd.randrange(len(picked)), COMMON_WORD)
        bodies.append(" ".join(dict.fromkeys(picked)))
    return bodies


def generate(folder, n, tokens):
    rnd = random.Random(2026)
    bodies = token_bodies(rnd, vocabulary(rnd, 30000), 5000, tokens)
    retention = [""] * 7 + ["standard", "finance", "legal"]
    start = 1735689600
    with open(os.path.join(folder, "catalog.tsv"), "w", encoding="utf-8", newline="\n") as cat, \
            open(os.path.join(folder, "fulltext.tsv"), "w", encoding="utf-8", newline="\n") as ft:
        cat_lines, ft_lines = [], []
        for i in range(n):
            digest = "%064x" % rnd.getrandbits(256)
            captured = start + i * 30 + rnd.randrange(30)
            first, last, addr = person(rnd)
            to = ",".join(person(rnd)[2] for _ in range(1 + rnd.randrange(3)))
            y, m, d = 2025, 1 + i * 12 // n, 1 + rnd.randrange(28)
            subject = rnd.choice(SUBJECTS).format(n=100000 + rnd.randrange(900000), q=1 + rnd.randrange(4),
                                                  y=y, m=m, d=d)
            date = f"Mon, {d} Mar {y} {rnd.randrange(24):02d}:{rnd.randrange(60):02d}:00 +0100"
            msgid = f"<{rnd.getrandbits(64):x}.{i}@mail.{addr.split('@')[1]}>"
            case = f"CASE-{y}-{rnd.randrange(1000):03d}" if rnd.random() < 0.1 else ""
            cat_lines.append(f"{digest}\t{captured}\t{2000 + rnd.randrange(200000)}\t{first} {last} <{addr}>\t"
                             f"{to}\t{subject}\t{date}\t{msgid}\t{case}\t{rnd.choice(retention)}\n")
            ft_lines.append(f"{digest}\t{addr.split('@')[0].replace('.', ' ')} {i} {rnd.choice(bodies)}\n")
            if len(cat_lines) == 10000:
                cat.write("".join(cat_lines))
                ft.write("".join(ft_lines))
                cat_lines, ft_lines = [], []
        cat.write("".join(cat_lines))
        ft.write("".join(ft_lines))


def run(argv, env, scratch):
    """Wall time in seconds, peak resident set in KiB and standard output of one command."""
    elapsed, peak, _, out, _ = run_peak(argv, env=env)
    return elapsed, peak, out.decode("utf-8", "replace")


def best(argv, env, runs, scratch):
    run(argv, env, scratch)  # warm the page cache
    results = [run(argv, env, scratch) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results), results[0][2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--tokens", type=int, default=120, help="average tokens per record")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--results", action="store_true", help="add RESULT lines for bench/run-all")
    ap.add_argument("--keep", action="store_true", help="leave the generated folder behind")
    ap.add_argument("--generate", metavar="FOLDER", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.generate:
        generate(args.generate, args.n, args.tokens)
        return
    keepd = os.path.abspath(args.keepd)

    root = tempfile.mkdtemp(prefix="pellor-search-bench-", dir=args.dir)
    try:
        index = os.path.join(root, "index")
        os.makedirs(index)
        t = time.monotonic()
        # In a process of its own: a child's peak memory counts the parent's size at the fork,
        # so the measuring process must stay small.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--generate", index, "--n", str(args.n),
                        "--tokens", str(args.tokens)], check=True)
        cfg = os.path.join(root, "keepd.cfg")
        with open(cfg, "w") as f:
            f.write(f"spool_dir = {root}/spool\narchive_dir = {root}/archive\nmanifest_dir = {root}/integrity\n"
                    f"index_dir = {index}\n")
        env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
        catalog, fulltext = os.path.join(index, "catalog.tsv"), os.path.join(index, "fulltext.tsv")
        cat_mib, ft_mib = os.path.getsize(catalog) / 2**20, os.path.getsize(fulltext) / 2**20
        print(f"generated {args.n} records in {time.monotonic() - t:.1f} s: catalog.tsv {cat_mib:.1f} MiB, "
              f"fulltext.tsv {ft_mib:.1f} MiB; locale {os.environ.get('LC_ALL') or os.environ.get('LANG', '')}")

        c_env = dict(env, LC_ALL="C")
        utf8_env = dict(env, LC_ALL="C.UTF-8")
        pairs = [
            # name, our command, grep, grep's environment, target (None: shown only)
            ("from, common first letter", [keepd, "search", "from:northwind-traders"],
             ["grep", "-F", "-i", "-c", "northwind-traders", catalog], c_env, 1.5),
            ("subject, rare first letter", [keepd, "search", "subject:zahlungserinnerung"],
             ["grep", "-F", "-i", "-c", "zahlungserinnerung", catalog], c_env, 1.5),
        ]
        for word in (TEXT_WORD, COMMON_WORD):
            grep = ["grep", "-F", "-w", "-c", word, fulltext]
            pairs.append((f"text {word}, C.UTF-8", [keepd, "search", f"text:{word}"], grep, utf8_env, 1.0))
            pairs.append((f"text {word}, C", [keepd, "search", f"text:{word}"], grep, c_env, None))
        failed = False
        results = []
        for name, search, grep, grep_env, target in pairs:
            s_time, s_rss, s_out = best(search, env, args.runs, root)
            g_time, g_rss, g_out = best(grep, grep_env, args.runs, root)
            ratio = s_time / g_time
            locale = grep_env["LC_ALL"]
            goal = f"target <= {target}" if target else "shown only"
            print(f"{name}: keepd {s_time:.3f} s ({s_out.splitlines()[0] if s_out else 'no output'}), "
                  f"peak {s_rss / 1024:.1f} MiB; grep (LC_ALL={locale}) {g_time:.3f} s ({g_out.strip()} lines), "
                  f"peak {g_rss / 1024:.1f} MiB; ratio {ratio:.2f} ({goal})")
            met = target is None or ratio <= target
            failed |= not met
            results.append(f"keepd search {search[-1]} vs LC_ALL={locale} {' '.join(grep[:-1])} ({args.n} records), "
                           f"time\t{s_time:.3f} s\t{g_time:.3f} s\t{ratio:.2f}\t"
                           f"{f'<= {target:.2f}' if target else '-'}\t{'yes' if met else 'no'}")
            if search[-1].startswith("from:"):
                limit = cat_mib + 64
                print(f"catalog query peak memory {s_rss / 1024:.1f} MiB (target <= {limit:.1f} MiB, "
                      f"catalog + 64 MiB)")
                failed |= s_rss / 1024 > limit
                results.append(f"keepd search {search[-1]}, peak memory vs catalog size + 64 MiB\t"
                               f"{s_rss / 1024:.1f} MiB\t{limit:.1f} MiB\t{s_rss / 1024 / limit:.2f}\t<= 1.00\t"
                               f"{'yes' if s_rss / 1024 <= limit else 'no'}")
        print("targets met" if not failed else "TARGET MISSED")
        if args.results:
            for line in results:
                print("RESULT\t" + line)
    finally:
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
