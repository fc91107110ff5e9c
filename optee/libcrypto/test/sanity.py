"""Drives the build-machine build of the TA's libcrypto (test/sanity.c) and
checks every answer against Python's integers and the system's openssl.

Usage: sanity.py PROGRAM [SEED]. Exits non-zero on the first wrong answer.
"""
import math
import random
import subprocess
import sys


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def trunc_divmod(a, b):
    # BN_div: the quotient rounds toward zero, the remainder takes a's sign.
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def expected(op, args):
    if op in ("modexp", "modexp_ct"):
        a, p, m = args
        if op == "modexp_ct" and m % 2 == 0:
            return "fail"  # constant time needs Montgomery, so an odd modulus
        return hx(pow(a, p, m))
    if op == "modexp_x2":
        a1, p1, m1, a2, p2, m2 = args
        return hx(pow(a1, p1, m1)) + " " + hx(pow(a2, p2, m2))
    a, b = args
    if op == "mul":
        return hx(a * b)
    if op == "add":
        return hx(a + b)
    if op == "sub":
        return hx(a - b)
    if op == "div":
        if b == 0:
            return "fail"
        q, r = trunc_divmod(a, b)
        return hx(q) + " " + hx(r)
    if op == "nnmod":
        return "fail" if b == 0 else hx(a % abs(b))
    if op == "gcd":
        return hx(math.gcd(a, b))
    if op == "inverse":
        if b <= 1 or math.gcd(a, b) != 1:
            return "none"
        return hx(pow(a, -1, b))
    raise ValueError(op)


def cases(rng):
    def num(bits):
        return rng.getrandbits(bits) if bits else 0

    def odd(bits):
        return num(bits) | 1 | (1 << (bits - 1))

    out = []
    # Edges first: zero, one, a base above the modulus, exponent zero,
    # modulus one, even moduli, sizes around word boundaries.
    for a, p, m in [(0, 5, 7), (5, 0, 7), (5, 3, 1), (2**64 + 3, 3, 2**64 - 59),
                    (3, 2**64, 2**64), (7, 1, 2**127 - 1), (2**130, 2**130 + 1, 10**40)]:
        out += [("modexp", (a, p, m)), ("modexp_ct", (a, p, m))]
    for bits in (63, 64, 65, 127, 128, 129, 256, 512, 1024, 2048):
        for m in (odd(bits), num(bits) & ~1 | (1 << (bits - 1))):
            a, p = num(bits + 7), num(bits)
            out += [("modexp", (a, p, m)), ("modexp_ct", (a % m, p, m))]
    for bits in (512, 1024, 1536):
        m1, m2 = odd(bits), odd(bits)
        out.append(("modexp_x2", (num(bits) % m1, num(bits), m1, num(bits) % m2, num(bits), m2)))
    signs = [(1, 1), (-1, 1), (1, -1), (-1, -1)]
    for bits_a, bits_b in [(1, 1), (64, 64), (200, 63), (1024, 512), (4096, 2048), (100, 300)]:
        for sa, sb in signs:
            a, b = sa * num(bits_a), sb * (num(bits_b) | 1)
            out += [("mul", (a, b)), ("add", (a, b)), ("sub", (a, b)), ("div", (a, b)),
                    ("nnmod", (a, b))]
    out += [("div", (12345, 0)), ("nnmod", (5, 0)), ("div", (0, 7)), ("sub", (5, 5))]
    for bits in (1, 64, 256, 1024, 2048):
        g = num(bits // 2 + 1) | 1
        out += [("gcd", (num(bits) * g, num(bits) * g)), ("gcd", (0, odd(bits))),
                ("inverse", (num(bits), odd(bits))), ("inverse", (num(bits) * 6, num(bits) * 4 + 2)),
                ("inverse", (num(bits), 2**bits))]
    out += [("inverse", (3, 1)), ("inverse", (0, 7)), ("gcd", (0, 0))]
    return out


def numbers(answer):
    # The program writes whole bytes, so a leading zero digit may appear.
    try:
        return [int(w, 16) for w in answer.split()]
    except ValueError:
        return answer


def openssl_says_prime(p):
    res = subprocess.run(["openssl", "prime", "-hex", format(p, "x")],
                         capture_output=True, text=True, check=True)
    return res.stdout.strip().endswith("is prime")


def main():
    prog = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.SystemRandom().getrandbits(32)
    rng = random.Random(seed)
    print(f"sanity: seed {seed}")
    todo = cases(rng)
    lines = [f"{op} {' '.join(hx(v) for v in args)}" for op, args in todo]
    primes = (64, 256, 512, 1024)
    lines += [f"prime {b}" for b in primes]
    lines += ["rand off", "prime 128", "rand on", "errors"]
    res = subprocess.run([prog], input="\n".join(lines) + "\n", capture_output=True, text=True)
    answers = res.stdout.splitlines()
    failures = []
    for i, (op, args) in enumerate(todo):
        got = answers[i] if i < len(answers) else "<none>"
        want = expected(op, args)
        if numbers(got) != numbers(want):
            failures.append(f"{lines[i]}: got {got}, want {want}")
    rest = answers[len(todo):]
    for bits, got in zip(primes, rest):
        p = int(got, 16) if got != "fail" else 0
        if p.bit_length() != bits or not openssl_says_prime(p):
            failures.append(f"prime {bits}: {got} is not a {bits}-bit prime")
    if rest[len(primes):] != ["ok", "fail", "ok", "ok"]:
        failures.append(f"random source off/on, error queue: got {rest[len(primes):]}")
    if res.returncode != 0:
        failures.append(f"exit status {res.returncode} (8: blocks left on the heap)"
                        f" stderr: {res.stderr.strip()}")
    foreign = subprocess.run([prog], input="foreign\n", capture_output=True, text=True)
    if foreign.returncode != 3 or foreign.stdout.strip() != "panic 0xF0C0B10C":
        failures.append(f"freeing a foreign block: status {foreign.returncode}, "
                        f"output {foreign.stdout.strip()!r}: expected a panic")
    for f in failures:
        print("FAIL:", f)
    print(f"sanity: {len(todo) + len(primes) + 2} requests, "
          f"{'all right' if not failures else str(len(failures)) + ' wrong'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
