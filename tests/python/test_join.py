# join from Python: tuples of objects sharing a tag object, their order, the
# argument rules, the data filter applied to every joined query and to
# `on`, closed prefixes, and join iterators that go on after the tags they
# read were changed and committed (pooled and detached like query
# iterators).
import contextvars
import random

import pytest

import kovrel
from helpers import memo, raised

NOT_ACCESSIBLE = "JoinIterator is no longer accessible (prefix or snapshot closed)"


@memo
class Team:
    def __init__(self, name):
        self.name = name


@memo
class Player:
    def __init__(self, name, *teams):
        self.name = name
        for team in teams:
            kovrel.tags(self).add(team)


@memo
class Coach:
    def __init__(self, name, *teams):
        self.name = name
        for team in teams:
            kovrel.tags(self).add(team)


@memo(access_control=True)
class Secret:
    def __init__(self, name, owner, *teams):
        self.name = name
        kovrel.tags(self).add(f"owner:{owner}")
        for team in teams:
            kovrel.tags(self).add(team)


def names(rows):
    return [tuple(o.name for o in row) for row in rows]


@pytest.mark.never_crash
def test_combinations_per_tag_object_first_query_fastest(workspace):
    kovrel.open("p")
    red, blue, green = Team("red"), Team("blue"), Team("green")
    players = [Player("p1", red), Player("p2", red, blue), Player("p3", green)]
    coaches = [Coach("c1", red), Coach("c2", red), Coach("c3", red, blue)]
    kovrel.commit()
    j = kovrel.join(Player, Coach, on=Team)
    rows = names(j)
    # Players and coaches come in descending key order within a tag object:
    # the later made first.
    by_team = {}
    for team in (red, blue, green):
        by_team[team.name] = list(kovrel.join(Player, Coach, on=kovrel.find(Team, team)))
    assert len(by_team["red"]) == 6 and len(by_team["blue"]) == 1 and by_team["green"] == []
    reds = names(by_team["red"])
    assert reds == [(p, c) for c in ("c3", "c2", "c1") for p in ("p2", "p1")]
    assert names(by_team["blue"]) == [("p2", "c3")]
    assert sorted(rows) == sorted(reds + [("p2", "c3")]) and len(rows) == 7
    assert len(j) == 7 and bool(j)
    # The same object in several places of a tuple.
    assert sorted(names(kovrel.join(Player, Player, on=kovrel.find(Team, blue)))) == [("p2", "p2")]
    # Three factors: the odometer over all three.
    three = names(kovrel.join(Player, Coach, Player, on=kovrel.find(Team, red)))
    assert three == [(a, c, b) for b in ("p2", "p1") for c in ("c3", "c2", "c1") for a in ("p2", "p1")]
    # An empty factor empties the join; a query result works as `on`.
    empty = kovrel.join(Player, kovrel.find(Coach, "nothing"), on=Team)
    assert list(empty) == [] and len(empty) == 0 and not empty
    # Two iterators are independent.
    a, b = iter(j), iter(j)
    first = next(a)
    assert next(b) == first
    assert len(list(a)) == 6 and [first] + list(b) == list(j)
    del players, coaches


def test_a_type_argument_without_a_class_yet_joins_nothing(workspace):
    kovrel.open("p")
    red = Team("red")
    keep = Player("p1", red)
    kovrel.commit()

    @memo
    class Never:
        pass

    def classes_named_never():
        return [info for info in kovrel._get_memo_classes() if info[0].endswith(".Never")]

    assert classes_named_never() == []
    j = kovrel.join(Player, Never, on=Team)
    assert len(j) == 0 and list(j) == [] and not j
    # The join created the class; the next join finds it.
    assert len(classes_named_never()) == 1
    assert len(kovrel.join(Never, Player, on=Team)) == 0
    assert len(classes_named_never()) == 1


def test_len_loads_no_object(workspace):
    kovrel.open("p", autocommit=False)
    red = Team("red")
    # A stored list keeps them; the commit lets go of their Python objects.
    keep = kovrel.list()
    for n in range(3):
        keep.append(Player(f"p{n}", red))
        keep.append(Coach(f"c{n}", red))
    kovrel.commit()
    before = kovrel.get_lang_cache_stats()["size"]
    j = kovrel.join(Player, Coach, on=Team)
    assert len(j) == 9
    assert kovrel.get_lang_cache_stats()["size"] == before
    rows = list(j)
    assert len(rows) == 9 and kovrel.get_lang_cache_stats()["size"] > before


def test_argument_rules(workspace):
    kovrel.open("p")
    red = Team("red")
    keep = Player("p1", red)
    kovrel.commit()
    text = "join() missing 1 required keyword argument: 'on'"
    assert raised(lambda: kovrel.join(Player, Coach)) == (TypeError, text)
    assert raised(lambda: kovrel.join(Player, Coach, prefix="p")) == (TypeError, text)
    assert raised(lambda: kovrel.join(Player, 5, on=Team)) == (RuntimeError, "Invalid argument type in join() query")
    assert raised(lambda: kovrel.join(Player, on=5)) == (RuntimeError, "Invalid argument type in join() query")
    assert raised(lambda: kovrel.join(Player, [1], on=Team)) == (RuntimeError, "Expected an ObjectIterable object")
    assert raised(lambda: kovrel.join(Player, on=Team, prefix=3)) == (
        TypeError, "join() argument 'prefix' must be str or bytes, not int")
    j = kovrel.join(Player, on=Team)
    assert raised(lambda: j[0]) == (TypeError, "'JoinIterable' object is not subscriptable")
    q = kovrel.find(Player)
    kovrel.open("other")
    kovrel.commit()
    other = kovrel.find(Player, prefix="other")
    assert raised(lambda: kovrel.join(q, other, on=Team)) == (RuntimeError, "Inconsistent prefixes in join() query")
    # `on` takes no part in choosing the prefix.
    assert list(kovrel.join(q, on=kovrel.find(Team, prefix="other"))) == []
    # With a prefix named, the arguments' prefixes are not compared.
    assert names(kovrel.join(Player, on=Team, prefix="p")) == [("p1",)]
    for tp in (kovrel.types.JoinIterable, kovrel.types.JoinIterator):
        empty = tp()
        what = "kvl::object_model::" + tp.__name__
        assert raised(lambda: iter(empty) if tp is kovrel.types.JoinIterable else next(empty)) == (
            RuntimeError, f"Instance of type: {what} is no longer accessible")


def test_closed_prefix(workspace):
    kovrel.open("p")
    red = Team("red")
    keep = Player("p1", red)
    kovrel.commit()
    j = kovrel.join(Player, on=Team)
    it = iter(j)
    kovrel.close("p")
    for op in (lambda: iter(j), lambda: len(j), lambda: next(it)):
        assert raised(op) == (RuntimeError, NOT_ACCESSIBLE)


def test_the_data_filter_applies_to_joined_queries_and_on(workspace):
    kovrel.open("p")
    var = contextvars.ContextVar("filter")
    kovrel._init_data_filter(var, prefix="p")
    try:
        red = Team("red")
        kovrel.tags(red).add("owner:1")
        blue = Team("blue")
        kovrel.tags(blue).add("owner:2")
        keep = [Secret("s1", 1, red, blue), Secret("s2", 2, red, blue), Player("p1", red, blue)]
        kovrel.commit()
        var.set(kovrel.predicate("owner:1"))
        visible = names(kovrel.join(Secret, Player, on=Team))
        # find shows s1 alone; the join must not show s2 either.
        assert [s.name for s in kovrel.find(Secret)] == ["s1"]
        assert sorted(visible) == [("s1", "p1"), ("s1", "p1")]
        # The filter narrows `on` as well (Team is filtered only through
        # the data filter of queries without a result class).
        on = kovrel.find("owner:1")
        assert names(kovrel.join(Secret, Player, on=on)) == [("s1", "p1")]
        j = kovrel.join(Secret, on=Team)
        assert len(j) == 2
        var.set(kovrel.predicate("owner:2"))
        assert sorted(names(j)) == [("s2",), ("s2",)] and len(j) == 2
    finally:
        var.set(None)


@pytest.mark.never_crash
def test_iterators_go_on_after_their_tags_change_and_commit(workspace):
    # A join iterator holds index streams of the tag objects and of the
    # joined queries; a commit that rewrites those lists must not leave it
    # reading freed index data: every tuple it gives after the change is
    # one of the joins of the state it reads then.
    kovrel.open("p")
    rng = random.Random(7)
    teams = [Team(f"t{i}") for i in range(40)]
    players = [Player(f"p{i}", *rng.sample(teams, 3)) for i in range(120)]
    kovrel.commit()
    its = [iter(kovrel.join(Player, Player, on=Team)) for _ in range(4)]
    seen = 0
    for round_ in range(20):
        for it in its:
            for _ in range(rng.randrange(1, 30)):
                row = next(it, None)
                if row is None:
                    break
                seen += 1
                assert all(isinstance(o, Player) for o in row)
        for p in rng.sample(players, 15):
            kovrel.tags(p).add(rng.choice(teams))
            kovrel.tags(p).remove(rng.choice(teams))
        extra = [Player(f"x{round_}.{i}", *rng.sample(teams, 2)) for i in range(30)]
        players += extra
        kovrel.commit()
    assert seen > 0
    # Whatever was left of each iterator still comes as valid tuples.
    for it in its:
        for row in it:
            assert len(row) == 2 and all(isinstance(o, Player) for o in row)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_joins_match_a_model(workspace, seed):
    # Random tag objects carried by random players and coaches, tags added
    # and removed, some changes left unflushed before the join (a join sees
    # them), commits at random points: every join equals the model's,
    # tuple for tuple in order (tag objects and matches in descending
    # address order, the first query turning fastest).
    kovrel.open("p")
    rng = random.Random(seed)
    teams = [Team(f"t{i}") for i in range(rng.randrange(1, 12))]
    people = [Player(f"p{i}") for i in range(rng.randrange(1, 25))] + [Coach(f"c{i}") for i in range(rng.randrange(1, 25))]
    carried = {id(o): set() for o in people}
    kovrel.commit()
    order = {id(o): n for n, o in enumerate(teams + people)}  # creation order = address order

    def model(kinds, on_teams):
        rows = []
        for team in sorted(on_teams, key=lambda t: -order[id(t)]):
            lists = [sorted((o for o in people if isinstance(o, kind) and id(team) in carried[id(o)]),
                            key=lambda o: -order[id(o)]) for kind in kinds]
            if not all(lists):
                continue
            counters = [0] * len(lists)
            while True:
                rows.append(tuple(lists[i][counters[i]] for i in range(len(lists))))
                i = 0
                while i < len(lists):
                    counters[i] += 1
                    if counters[i] < len(lists[i]):
                        break
                    counters[i] = 0
                    i += 1
                if i == len(lists):
                    break
        return rows

    for step in range(40):
        for _ in range(rng.randrange(1, 6)):
            o, t = rng.choice(people), rng.choice(teams)
            if rng.random() < 0.6:
                kovrel.tags(o).add(t)
                carried[id(o)].add(id(t))
            else:
                kovrel.tags(o).remove(t)
                carried[id(o)].discard(id(t))
        kinds = [rng.choice([Player, Coach]) for _ in range(rng.randrange(1, 4))]
        some = rng.sample(teams, rng.randrange(1, len(teams) + 1))
        on = rng.choice([Team, kovrel.find(Team, some) if len(some) == 1 else kovrel.find(Team, list(some))])
        on_teams = teams if on is Team else some
        j = kovrel.join(*kinds, on=on)
        want = model(kinds, on_teams)
        assert list(j) == want and len(j) == len(want) and bool(j) == bool(want)
        if rng.random() < 0.3:
            kovrel.commit()



@pytest.mark.never_crash
def test_a_running_join_follows_its_tag_objects_into_the_new_state(workspace):
    # Pooled iterators are detached at each flush of the prefix's indexes
    # and go on from their tag object in the new state: tag objects that
    # left the `on` query, and players that lost their tag, are no longer
    # joined.
    kovrel.open("p")
    teams = [Team(f"t{i}") for i in range(10)]
    for t in teams:
        kovrel.tags(t).add("league")
    players = [Player(f"p{i}", teams[i]) for i in range(10)]
    kovrel.commit()
    it = iter(kovrel.join(Player, on=kovrel.find("league")))
    assert names([next(it)]) == [("p9",)]
    for t in teams[:6]:
        kovrel.tags(t).remove("league")
    kovrel.tags(players[7]).remove(teams[7])
    kovrel.commit()
    assert names(it) == [("p8",), ("p6",)]
    del players
