# The data filter of query results and callable filters: binding a filter
# state (modes, conflicts, prefixes), what an access-controlled class shows
# with the context variable unset, set to a predicate, or set to something
# else; a refusal per prefix; the caller's context read at every use of a
# result; predicates of another prefix; kvl.filter; and a randomized model
# of objects with account tags, predicates per context and queries.
import contextvars

import pytest

import kovrel
from helpers import memo, model_run, raised


@memo(access_control=True)
class Doc:
    def __init__(self, ident, owner, colour):
        self.ident = ident
        self.owner = owner
        kovrel.tags(self).add(f"owner:{owner}", f"colour:{colour}")


@memo
class Note:
    def __init__(self, ident, colour):
        self.ident = ident
        kovrel.tags(self).add(f"colour:{colour}")


def idents(query):
    return sorted(o.ident for o in query)


NOT_INITIALIZED = (PermissionError, "data filter must be initialized before querying an access-controlled type")
NOT_SET = (PermissionError, "data filter predicate is not set")


@pytest.fixture
def var():
    """The filter's context variable. The value a test leaves is dropped at
    the end: the thread's context outlives the test."""
    variable = contextvars.ContextVar("filter")
    yield variable
    variable.set(None)


@pytest.fixture
def docs(workspace):
    kovrel.open("p")
    made = [Doc(i, i % 3, "red" if i % 2 else "blue") for i in range(12)]
    made += [Note(100 + i, "red") for i in range(3)]
    kovrel.commit()
    return made


def test_modes_and_bindings_refuse_bad_input_and_bind_nothing(docs, var):
    for args, kwargs, want in [
        ((var,), {"mode": "debug"}, (ValueError, "mode must be either 'DEBUG' or 'RELEASE'")),
        ((var,), {"mode": 5}, (TypeError, "mode must be either 'DEBUG' or 'RELEASE'")),
        ((1,), {}, (TypeError, "context_var must be a contextvars.ContextVar")),
        ((var,), {"prefix": []}, (ValueError, "prefix must include at least one prefix")),
        ((var,), {"prefix": 5},
         (TypeError, "prefix must be a string, PrefixMetaData, or a sequence of those values")),
    ]:
        assert raised(lambda: kovrel._init_data_filter(*args, **kwargs)) == want
        assert raised(lambda: kovrel.find(Doc)) == NOT_INITIALIZED
    # The workspace-wide binding: the same twice is no change, any other is.
    assert kovrel._init_data_filter(var, mode=None) is None
    assert kovrel._init_data_filter(var, None, "RELEASE") is None
    for other in [dict(context_var=contextvars.ContextVar("other")), dict(context_var=var, mode="DEBUG")]:
        assert raised(lambda: kovrel._init_data_filter(**other)) == (
            RuntimeError, "data filter binding for workspace cannot be changed")
    assert raised(lambda: len(kovrel.find(Doc))) == NOT_SET


def test_per_prefix_bindings_conflict_per_prefix(docs):
    var, other = contextvars.ContextVar("a"), contextvars.ContextVar("b")
    kovrel.open("q")
    kovrel.open("p")
    assert kovrel._init_data_filter(var, prefix="p", mode="DEBUG") is None
    assert kovrel._init_data_filter(var, prefix=["p"], mode="DEBUG") is None
    # q is bound before the refusal at p, and stays bound.
    assert raised(lambda: kovrel._init_data_filter(other, prefix=["q", "p"])) == (
        RuntimeError, "data filter binding for fixture cannot be changed")
    assert raised(lambda: kovrel._init_data_filter(var, prefix="q")) == (
        RuntimeError, "data filter binding for fixture cannot be changed")


@pytest.mark.parametrize("mode", ["DEBUG", "RELEASE"])
def test_what_an_access_controlled_class_shows(docs, mode, var):
    kovrel._init_data_filter(var, prefix="p", mode=mode)
    every = list(range(12))
    # Unset: DEBUG shows everything, RELEASE refuses.
    if mode == "DEBUG":
        assert idents(kovrel.find(Doc)) == every
    else:
        assert raised(lambda: kovrel.find(Doc)) == NOT_SET
    var.set(None)
    if mode == "RELEASE":
        assert raised(lambda: kovrel.find(Doc)) == NOT_SET
    var.set(kovrel.predicate("owner:1"))
    q = kovrel.find(Doc)
    assert idents(q) == [1, 4, 7, 10] and len(q) == 4 and bool(q)
    assert idents(kovrel.find(Doc, "colour:red")) == [1, 7]
    # A query without a result class is filtered like any other; a class
    # without access control never is.
    assert idents(kovrel.find("colour:red")) == [1, 7]
    assert idents(kovrel.find(Note)) == [100, 101, 102]
    # Not a predicate: refused.
    for value, text in [(kovrel.find(Note), "Predicate object must be created with kvl.predicate"),
                        ("owner:1", "Predicate object must be an ObjectIterable")]:
        var.set(value)
        assert raised(lambda: len(q)) == (RuntimeError, text)


def test_a_result_shows_each_use_the_callers_view_of_that_moment(docs, var):
    kovrel._init_data_filter(var)
    var.set(kovrel.predicate("owner:0"))
    q = kovrel.find(Doc)
    first = q[0:2]
    assert idents(q) == [0, 3, 6, 9]

    def as_owner(owner, fn):
        context = contextvars.copy_context()
        context.run(var.set, kovrel.predicate(f"owner:{owner}"))
        return context.run(fn)

    # The same result objects, used under another account.
    assert as_owner(2, lambda: idents(q)) == [2, 5, 8, 11]
    assert as_owner(2, lambda: len(q)) == 4
    assert as_owner(2, lambda: sorted(o.ident for o in q[(0, 3)])) == [2, 11]
    assert as_owner(2, lambda: idents(first)) == [8, 11]
    assert as_owner(1, lambda: idents(q[-1:])) == [1]
    assert idents(q) == [0, 3, 6, 9]
    # After a commit the cached predicate is rebuilt and sees the new object.
    Doc(12, 0, "blue")
    kovrel.commit()
    assert idents(q) == [0, 3, 6, 9, 12]


def test_access_controlled_class_is_refused_per_prefix(docs, var):
    kovrel.open("q")
    kept = [Doc(50 + i, 0, "red") for i in range(2)]
    kovrel.commit()
    kovrel._init_data_filter(var, prefix="p", mode="DEBUG")
    # q has no filter of its own: a filter bound to p says nothing of it.
    assert raised(lambda: kovrel.find(Doc, prefix="q")) == NOT_INITIALIZED
    assert idents(kovrel.find(Doc, prefix="p")) == list(range(12))
    assert len(kept) == 2


def test_a_predicate_of_another_prefix_matches_nothing(docs, var):
    kovrel.open("q")
    # Objects in q at the addresses the p objects have, tagged alike.
    kept = [Doc(50 + i, i % 3, "blue") for i in range(12)]
    kovrel.commit()
    kovrel._init_data_filter(var)
    var.set(kovrel.predicate("owner:1", prefix="q"))
    assert idents(kovrel.find(Doc, prefix="q")) == [51, 54, 57, 60]
    assert idents(kovrel.find(Doc, prefix="p")) == []
    assert len(kovrel.find(Doc, "colour:red", prefix="p")) == 0
    assert len(kept) == 12


def test_callable_filters(docs, var):
    kovrel._init_data_filter(var, mode="DEBUG")
    q = kovrel.find(Doc)
    assert list(kovrel.filter(lambda o: 0, q)) == []
    odd = kovrel.filter(lambda o: o.ident % 2, q)
    assert idents(odd) == [1, 3, 5, 7, 9, 11] and len(odd) == 6
    assert idents(kovrel.filter(lambda o: o.ident > 4, odd)) == [5, 7, 9, 11]
    assert idents(q) == list(range(12))   # the given result is unchanged

    def failing(o):
        raise ValueError(f"no access to {o.ident}")

    assert raised(lambda: list(kovrel.filter(failing, q))) == (RuntimeError, "no access to 11")
    assert raised(lambda: len(kovrel.filter(failing, q))) == (RuntimeError, "no access to 11")
    assert raised(lambda: kovrel.filter(1, q)) == (RuntimeError, "Invalid filter object")
    assert raised(lambda: kovrel.filter(len, [1])) == (RuntimeError, "Invalid query object")
    with pytest.raises(TypeError):
        kovrel.filter(len, q=q)
    # A callable filter does not change who may see what.
    var.set(kovrel.predicate("owner:2"))
    assert idents(odd) == [5, 11]


@pytest.mark.never_crash
@pytest.mark.parametrize("mode", ["DEBUG", "RELEASE"])
def test_random_queries_show_the_models_visible_set(workspace, mode, var):
    rng, rounds = model_run(40)
    kovrel.open("p")
    kovrel._init_data_filter(var, prefix="p", mode=mode)
    owners, colours = range(5), ["red", "blue", "green"]
    model = {}   # ident -> (kind, owner, colour)
    held = []

    def add(n):
        for _ in range(n):
            ident = len(model)
            owner, colour = rng.choice(owners), rng.choice(colours)
            if rng.random() < 0.8:
                held.append(Doc(ident, owner, colour))
                model[ident] = ("doc", owner, colour)
            else:
                held.append(Note(ident, colour))
                model[ident] = ("note", None, colour)

    add(60)
    kovrel.commit()
    contexts = []
    for _ in range(4):
        context = contextvars.copy_context()
        allowed = None if rng.random() < 0.25 else set(rng.sample(owners, rng.randrange(1, 4)))
        if allowed is not None:
            terms = [f"owner:{o}" for o in sorted(allowed)]
            context.run(var.set, kovrel.predicate(terms if len(terms) > 1 else terms[0]))
        contexts.append((context, allowed))

    def visible(ident, cls, allowed):
        kind, owner, colour = model[ident]
        if cls is Note:
            return kind == "note"
        if cls is Doc and kind != "doc":
            return False
        return allowed is None or owner in allowed

    for _ in range(rounds):
        if rng.random() < 0.2:
            add(rng.randrange(1, 10))
            kovrel.commit()
        cls = rng.choice([Doc, Note, None])
        colour = rng.choice([None, "red", ["red", "green"]])
        term = [f"colour:{c}" for c in colour] if isinstance(colour, list) else colour and f"colour:{colour}"
        terms = ([cls] if cls else []) + ([term] if term else [])
        if not terms:
            continue
        want_colours = {colour} if isinstance(colour, str) else set(colour or colours)
        context, allowed = rng.choice(contexts)
        # Without a class, objects without owners (notes) pass only unfiltered.
        filtered = cls is not Note and allowed is not None
        refused = mode == "RELEASE" and cls is not Note and allowed is None

        def run():
            q = kovrel.find(*terms)
            got = [o.ident for o in q]
            start, stop = sorted(rng.sample(range(0, len(got) + 3), 2))
            return got, len(q), bool(q), [o.ident for o in q[start:stop]], got[start:stop]

        outcome = raised(lambda: context.run(run))
        if refused:
            assert outcome == NOT_SET
            continue
        got, size, truth, sliced, want_slice = outcome[1]
        want = {i for i in model if model[i][2] in want_colours
                and (cls is None or visible(i, cls, allowed))
                and (not filtered or cls is not None or (model[i][0] == "doc" and model[i][1] in allowed))}
        assert sorted(got) == sorted(want), (cls, colour, allowed)
        assert size == len(want) and truth == bool(want)
        assert sliced == want_slice


def test_a_query_result_stored_as_a_member_reads_back_after_reopen(docs, workspace, var):
    @memo(singleton=True)
    class Holder:
        def __init__(self):
            self.query = None

    holder = Holder()
    holder.query = kovrel.find(Note, "colour:red")[1:]
    holder.pred = kovrel.predicate("owner:1")
    kovrel.commit()
    want = idents(holder.query)
    assert len(want) == 2
    docs.clear()
    holder = None
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    holder = Holder()
    assert idents(holder.query) == want
    # A predicate keeps its flag: it is still no result to iterate.
    with pytest.raises(PermissionError):
        list(holder.pred)
    kovrel._init_data_filter(var)
    var.set(holder.pred)
    assert idents(kovrel.find(Doc)) == [1, 4, 7, 10]
