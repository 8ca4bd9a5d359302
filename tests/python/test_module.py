# Start-up of the module: the type manager's three error classes.
import kovrel


def test_the_three_errors():
    names = ["BadPrefixError", "ClassNotFoundError", "ReferenceError"]
    for name in names:
        error = getattr(kovrel, name)
        assert issubclass(error, Exception)
        assert error.__module__ == "kovrel"
        assert error.__name__ == name
    # Three distinct classes; the module's ReferenceError is not the built-in.
    assert len({getattr(kovrel, n) for n in names}) == 3
    assert kovrel.ReferenceError is not ReferenceError
