"""A short look at the kovrel module as it stands: it imports and offers its
error classes, which its later functions raise."""
import kovrel

print("kovrel loaded from", kovrel.__file__)
for name in ("BadPrefixError", "ClassNotFoundError", "ReferenceError"):
    error = getattr(kovrel, name)
    print(f"  kovrel.{name}: subclass of {error.__mro__[1].__name__}")
try:
    raise kovrel.BadPrefixError("no prefix here")
except kovrel.BadPrefixError as e:
    print("  raised and caught:", repr(e))
