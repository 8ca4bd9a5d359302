# The workspace holder: _init and its configuration, get_config,
# build_flags, clear_cache, and the workspace made by the first open.
import pytest

import kovrel

DEFAULTS = {"cache_size": 2147483648, "lang_cache_size": 1024, "autocommit": True, "autocommit_interval": 367}


def test_config_keys_order_defaults_and_copy(tmp_path, no_workspace):
    kovrel._init(str(tmp_path))
    config = kovrel.get_config()
    assert list(config.items()) == list(DEFAULTS.items())
    config["autocommit"] = False
    assert kovrel.get_config() == DEFAULTS
    kovrel.close()

    given = {"unknown": 1, "autocommit": False, "lang_cache_size": 500}
    kovrel._init(path=str(tmp_path), config=given)
    assert list(kovrel.get_config().items()) == list(dict(DEFAULTS, autocommit=False, lang_cache_size=500).items())
    assert given == {"unknown": 1, "autocommit": False, "lang_cache_size": 500}


def test_argument_types(tmp_path, no_workspace):
    cases = [
        ({"path": 1}, TypeError, "Invalid argument type: path"),
        ({"path": b"x"}, TypeError, "Invalid argument type: path"),
        ({"config": None}, TypeError, "Invalid argument type: config"),
        ({"config": [("autocommit", True)]}, TypeError, "Invalid argument type: config"),
        ({"lock_flags": None}, TypeError, "Invalid argument type: flags"),
        ({"lock_flags": 1}, TypeError, "Invalid argument type: flags"),
        ({"path": "\ud800"}, UnicodeEncodeError, None),
        ({"nope": 1}, TypeError, None),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as info:
            kovrel._init(**kwargs)
        if message:
            assert str(info.value) == message
        with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
            kovrel.clear_cache()
    with pytest.raises(TypeError):
        kovrel._init(str(tmp_path), {}, {}, 4)


def test_init_twice_and_again_after_close(tmp_path, no_workspace):
    kovrel._init(str(tmp_path))
    with pytest.raises(RuntimeError, match="^kovrel already initialized$"):
        kovrel._init(str(tmp_path))
    kovrel.close()
    kovrel._init(str(tmp_path), {"autocommit_interval": 50})
    assert kovrel.get_config()["autocommit_interval"] == 50


def test_open_without_init_works_in_the_current_directory(tmp_path, monkeypatch, no_workspace):
    monkeypatch.chdir(tmp_path)
    kovrel.open("here")
    assert (tmp_path / "here.kvl").is_file()
    # A workspace made by open runs on the defaults, and says so.
    assert kovrel.get_config() == DEFAULTS
    with pytest.raises(RuntimeError, match="^kovrel already initialized$"):
        kovrel._init()
    kovrel.close()


def test_options_of_a_wrong_type_fail_where_they_are_read(tmp_path, no_workspace):
    with pytest.raises(RuntimeError, match="^Invalid type of: blocking. Boolean expected$"):
        kovrel._init(str(tmp_path), lock_flags={"blocking": 1})
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.clear_cache()
    with pytest.raises(RuntimeError, match="^Invalid type of: cache_size. Integer expected but got: str$"):
        kovrel._init(str(tmp_path), {"cache_size": "big"})
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.clear_cache()

    kovrel._init(str(tmp_path), lock_flags={"blocking": True, "timeout": 5})
    kovrel.close()

    kovrel._init(str(tmp_path), {"autocommit": 1})
    assert kovrel.get_config()["autocommit"] == 1
    with pytest.raises(RuntimeError, match="^Invalid type of: autocommit. Boolean expected$"):
        kovrel.open("p")
    assert not (tmp_path / "p.kvl").exists()
    # Its own argument spares the option.
    kovrel.open("p", "rw", autocommit=False)
    assert kovrel._get_current_prefix()[0] == "p"


def test_build_flags_and_clear_cache(tmp_path, no_workspace):
    assert kovrel.build_flags() == ""
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.clear_cache()
    kovrel._init(str(tmp_path))
    assert kovrel.build_flags() == ""
    kovrel.open("p")
    assert kovrel.clear_cache() is None
    assert kovrel.get_state_num("p") == 2
