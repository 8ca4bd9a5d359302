# Object ids are user text: fetch, exists, _check_interned and
# _get_prefix_of over random texts and over real ids with bits flipped
# answer an object, False (None) or a RuntimeError - never a crash, and never
# an object stored at another address than the one the id names.
import base64

import pytest

import kovrel
from helpers import memo, model_run
from memo_models import Point, Root
from test_object_functions import Frozen, Holder, Key, parse_id

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
Class = getattr(kovrel.types, "kovrel.Class")


@memo(singleton=True)
class Keeper:
    def __init__(self):
        self.items = []


def flipped(text, rng):
    """The id text with one bit of its bytes flipped, or one character
    changed, dropped or added."""
    raw = bytearray(base64.b32decode(text + "=" * (-len(text) % 8)))
    how = 0 if rng.random() < 0.7 else rng.randrange(1, 4)
    if how == 0:
        # Mostly past the UUID: addresses near and far, other instance ids
        # and storage classes of the one open prefix.
        i = rng.randrange(64 if rng.random() < 0.9 else 0, len(raw) * 8)
        raw[i // 8] ^= 1 << (i % 8)
        return base64.b32encode(bytes(raw)).decode().rstrip("=")
    i = rng.randrange(len(text))
    if how == 1:
        return text[:i] + rng.choice(ALPHABET) + text[i + 1:]
    if how == 2:
        return text[:i] + text[i + 1:]
    return text[:i] + rng.choice(ALPHABET + "a=0 \x00é") + text[i:]


def random_text(rng):
    n = rng.randrange(0, 40)
    if rng.random() < 0.8:
        return "".join(rng.choice(ALPHABET) for _ in range(n))
    return "".join(chr(rng.randrange(1, 0x3000)) for _ in range(n))


def read_as_the_store_does(text):
    """(prefix UUID, unique address, storage class) that the store reads
    from a text, or None: at most 36 characters, decoded up to the first
    character outside the alphabet, 5 bits each, a final partly filled byte
    counted; then the UUID and two packed integers, at most one byte left."""
    if len(text.encode("utf-8", "surrogatepass")) > 36:
        return None
    bits, count = 0, 0
    raw = bytearray()
    for c in text:
        if c not in ALPHABET:
            break
        bits = bits << 5 | ALPHABET.index(c)
        count += 5
        if count >= 8:
            count -= 8
            raw.append(bits >> count & 0xFF)
    if count:
        raw.append(bits << (8 - count) & 0xFF)
    if len(raw) <= 9:
        return None
    fields, at = [int.from_bytes(raw[:8], "little")], 8
    for _ in range(2):
        value = 0
        while True:
            if at >= len(raw):
                return None
            value = value << 7 | raw[at] & 0x7F
            at += 1
            if not raw[at - 1] & 0x80:
                break
        fields.append(value)
    return tuple(fields) if len(raw) - at <= 1 else None


def named_address(obj):
    """(prefix UUID, address) of what fetch handed out."""
    if isinstance(obj, Class):
        uuid, unique, _ = parse_id(obj.type_info()[2])
    else:
        uuid, unique, _ = parse_id(kovrel.uuid(obj))
    return uuid, unique >> 14


@pytest.mark.never_crash
def test_fetch_exists_and_friends_over_random_and_damaged_ids(workspace):
    rng, _ = model_run(1)
    kovrel.open("p")
    keeper = Keeper()
    keeper.items = kovrel.list(
        [Point(i, i) for i in range(20)] + [Frozen(i) for i in range(5)] + [Key(i) for i in range(5)] +
        [Holder((Key(100 + i), Frozen(i), "x" * i)) for i in range(5)])
    keeper.mapping = kovrel.dict({1: Point(), "a": [1, 2]})
    kovrel.commit()
    ids = [kovrel.uuid(o) for o in keeper.items] + [kovrel.uuid(keeper)]
    ids += [info[2] for info in kovrel._get_memo_classes()]
    kovrel.clear_cache()
    total = 10_000
    texts = [random_text(rng) for _ in range(total // 2)] + [flipped(rng.choice(ids), rng) for _ in range(total // 2)]
    outcomes = {"object": 0, "missing": 0, "error": 0}
    for text in texts:
        parsed = read_as_the_store_does(text)
        try:
            got = kovrel.fetch(text)
        except RuntimeError:
            outcomes["error"] += 1
        except UnicodeEncodeError:
            assert any(0xD800 <= ord(c) < 0xE000 for c in text)
        else:
            outcomes["object"] += 1
            # Only ever what the id names.
            assert parsed is not None and named_address(got) == (parsed[0], parsed[1] >> 14), text
        for call in (kovrel.exists, kovrel._check_interned):
            try:
                answer = call(text)
            except RuntimeError:
                continue
            except UnicodeEncodeError:
                continue
            except TypeError:
                # _check_interned's parser refuses a zero inside the text.
                assert call is kovrel._check_interned and "\x00" in text
                continue
            assert answer in (True, False)
            outcomes["missing"] += not answer
        try:
            prefix = kovrel._get_prefix_of(text)
        except UnicodeEncodeError:
            continue
        assert prefix is None or (isinstance(prefix, tuple) and len(prefix) == 2)
    # The committed data is intact after all of it.
    kovrel.clear_cache()
    assert [p.x for p in list(Keeper().items)[:20]] == list(range(20))
    assert [kovrel.fetch(i) is not None for i in ids] == [True] * len(ids)
    assert outcomes["object"] > 0 and outcomes["error"] > 0 and outcomes["missing"] > 0
