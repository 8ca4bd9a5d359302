# The statistics functions: the keys of every dict in their order, what the
# figures must agree on (the uncommitted pages in the storage total, the
# cache capacity after set_cache_size, the class found in another prefix),
# and the refusals with their texts.
import contextvars

import pytest

import kovrel
from helpers import memo, raised

PREFIX_KEYS = ["name", "uuid", "dp_size", "gc0", "string_pool", "data_masking", "data_filter", "cache"]
STORAGE_KEYS = ["dp_size_uncommited", "dram_io_rand_ops", "dram_io_size", "file_rand_read_ops",
                "file_rand_write_ops", "file_bytes_read", "file_bytes_written", "dp_size_total", "prefix_size",
                "page_io_total_bytes", "page_io_diff_bytes"]
TYPE_KEYS = ["name", "module", "type_id", "prefix", "uuid", "address", "class_ref", "fields", "instances",
             "immutable", "intern", "singleton", "no_default_tags", "no_cache", "access_control", "ref_counts"]


@memo
class Sample:
    def __init__(self, n):
        self.n = n
        self.text = "t" * n


@memo(immutable=True, intern=True)
class Word:
    def __init__(self, text):
        self.text = text


@memo(singleton=True)
class Only:
    def __init__(self):
        self.v = 1


def test_prefix_stats_keys_and_figures(workspace):
    kovrel.open("p")
    Sample(3)
    kovrel.commit()
    stats = kovrel.get_prefix_stats()
    assert list(stats) == PREFIX_KEYS
    assert stats["name"] == "p"
    assert stats["uuid"] == kovrel._get_current_prefix()[1]
    assert stats["dp_size"] > 0 and stats["dp_size"] & (stats["dp_size"] - 1) == 0
    assert list(stats["gc0"]) == ["size"] and list(stats["string_pool"]) == ["size"]
    assert stats["data_masking"] == {"enabled": False} and stats["data_filter"] == {"enabled": False}
    assert list(stats["cache"]) == ["dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow"]
    # Named, positional and keyword, also when it is not the current prefix.
    kovrel.open("q")
    assert kovrel.get_prefix_stats("p") == kovrel.get_prefix_stats(prefix="p")
    assert kovrel.get_prefix_stats()["name"] == "q"
    assert kovrel.get_prefix_stats("p")["uuid"] == stats["uuid"]


def test_a_prefix_with_a_data_filter_says_so(workspace):
    kovrel.open("p")
    kovrel.open("q")
    kovrel._init_data_filter(contextvars.ContextVar("f"), prefix="p", mode="DEBUG")
    assert kovrel.get_prefix_stats("p")["data_filter"] == {"enabled": True}
    assert kovrel.get_prefix_stats("p")["data_masking"] == {"enabled": False}
    assert kovrel.get_prefix_stats("q")["data_filter"] == {"enabled": False}


def test_storage_total_counts_the_uncommitted_pages(workspace):
    kovrel.open("p", "rw", autocommit=False)
    Sample(1)
    kovrel.commit()
    committed = kovrel.get_storage_stats("p")
    assert list(committed)[:len(STORAGE_KEYS)] == STORAGE_KEYS
    assert set(committed) - set(STORAGE_KEYS) <= {"ext_dram_io_size"}
    assert committed["dp_size_uncommited"] == 0
    for n in range(200):
        Sample(n)
    pending = kovrel.get_storage_stats()
    assert pending["dp_size_uncommited"] > 0
    assert pending["dp_size_total"] == committed["dp_size_total"] + pending["dp_size_uncommited"]
    kovrel.commit()
    after = kovrel.get_storage_stats(prefix="p")
    assert after["dp_size_uncommited"] == 0 and after["dp_size_total"] >= committed["dp_size_total"]


def test_slab_metrics_of_the_current_prefix(workspace):
    kovrel.open("p")
    Sample(5)
    metrics = kovrel.get_slab_metrics()
    assert metrics and all(isinstance(k, int) for k in metrics)
    for slab in metrics.values():
        assert list(slab) == ["size", "admin_space_size", "remaining_capacity", "max_alloc_size"]
        assert 0 < slab["max_alloc_size"] <= slab["size"] and slab["remaining_capacity"] <= slab["size"]


def test_cache_stats_and_set_cache_size(workspace):
    kovrel.open("p")
    stats = kovrel.get_cache_stats()
    assert list(stats) == ["size", "P_size", "capacity", "deferred_free_count", "lang_cache_size"]
    assert list(stats["P_size"]) == ["P0", "P1"] and stats["size"] == sum(stats["P_size"].values())
    for capacity in [1 << 20, 64 << 20, 0, 1 << 40]:
        assert kovrel.set_cache_size(capacity) is None
        assert kovrel.get_cache_stats()["capacity"] == capacity
    # Refused before anything changes: the capacity stays.
    for bad, error in [(-1, ValueError), (-(2**40), ValueError), ("1", TypeError), (1.5, TypeError),
                       (None, TypeError)]:
        assert raised(lambda: kovrel.set_cache_size(bad))[0] is error
        assert kovrel.get_cache_stats()["capacity"] == 1 << 40
    assert raised(lambda: kovrel.set_cache_size("1")) == (TypeError, "Invalid argument type")
    objects = [Sample(n) for n in range(5)]
    lang = kovrel.get_lang_cache_stats()
    assert list(lang) == ["size", "capacity"] and lang["size"] >= len(objects) and lang["capacity"] > 0
    assert kovrel.get_cache_stats()["lang_cache_size"] == lang["size"]


def test_type_stats(workspace):
    kovrel.open("p")
    made = [Sample(n) for n in range(3)]
    words = [kovrel.materialized(Word(t)) for t in "aba"]
    assert words[0] is words[2] or words[0] == words[2]
    Only()
    kovrel.commit()
    stats = kovrel.get_type_stats(Sample)
    assert list(stats) == TYPE_KEYS
    assert (stats["name"], stats["module"], stats["type_id"], stats["prefix"]) == (
        __name__ + ".Sample", __name__, None, "p")
    assert stats["uuid"] == kovrel.get_prefix_stats()["uuid"]
    assert stats["fields"] == 2 and stats["instances"] == len(made)
    assert not any(stats[k] for k in ["immutable", "intern", "singleton", "no_default_tags", "no_cache",
                                      "access_control"])
    assert stats["ref_counts"]["objects"] == stats["instances"] + 1
    word = kovrel.get_type_stats(type=Word)
    assert list(word) == TYPE_KEYS + ["content_index"]
    assert word["immutable"] and word["intern"] and word["content_index"] == {"size": 2}
    assert kovrel.get_type_stats(Only, "p")["singleton"]


def test_type_stats_finds_the_class_in_another_prefix(workspace):
    @memo
    class Elsewhere:
        pass

    kovrel.open("other")
    Elsewhere()
    kovrel.commit()
    kovrel.open("p")
    Sample(1)
    stats = kovrel.get_type_stats(Elsewhere)
    assert (stats["prefix"], stats["uuid"]) == ("other", kovrel.get_prefix_stats("other")["uuid"])
    # A prefix named is the only one asked.
    assert raised(lambda: kovrel.get_type_stats(Elsewhere, prefix="p")) == (
        RuntimeError, f"Class not found: {__name__}.Elsewhere")


@pytest.mark.parametrize("call, want", [
    (lambda: kovrel.get_prefix_stats(5), (RuntimeError, "Invalid argument type")),
    (lambda: kovrel.get_prefix_stats(prefix=b"p"), (RuntimeError, "Invalid argument type")),
    (lambda: kovrel.get_prefix_stats("nope"), (RuntimeError, "Prefix with name nope not found")),
    (lambda: kovrel.get_storage_stats("nope"), (RuntimeError, "Prefix with name nope not found")),
    (lambda: kovrel.get_storage_stats(1), (RuntimeError, "Invalid argument type")),
    (lambda: kovrel.get_type_stats(int), (RuntimeError, "type must be a kovrel memo type")),
    (lambda: kovrel.get_type_stats(Sample(1)), (RuntimeError, "type must be a kovrel memo type")),
    (lambda: kovrel.get_type_stats(Only), (RuntimeError, f"Class not found: {__name__}.Only")),
    (lambda: kovrel.get_type_stats(), (TypeError, "get_type_stats() missing required argument 'type' (pos 1)")),
])
def test_refusals(workspace, call, want):
    kovrel.open("p")
    Sample(0)
    assert raised(call) == want


@pytest.mark.parametrize("call", [kovrel.get_prefix_stats, kovrel.get_slab_metrics, kovrel.get_storage_stats])
def test_without_a_current_prefix(workspace, call):
    assert raised(call) == (RuntimeError, "kovrel: no default prefix exists")
