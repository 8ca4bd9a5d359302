# Locates CPython 3.13: interpreter, headers and libpython. Nothing else is
# accepted: the engine and the extension module are built for 3.13 only.
# Python3_EXECUTABLE may be given (the project's .venv passes it); a virtual
# environment is looked at first.
set(Python3_FIND_VIRTUALENV FIRST)
set(Python3_FIND_STRATEGY LOCATION)
find_package(Python3 3.13 EXACT COMPONENTS Interpreter Development.Module Development.Embed)

set(_kvl_py_missing "")
if(NOT Python3_Interpreter_FOUND)
  list(APPEND _kvl_py_missing "the interpreter (python3.13)")
endif()
if(NOT Python3_Development.Module_FOUND)
  list(APPEND _kvl_py_missing "the development headers (Python.h of 3.13)")
endif()
if(NOT Python3_Development.Embed_FOUND)
  list(APPEND _kvl_py_missing "the interpreter library (libpython3.13)")
endif()
if(_kvl_py_missing)
  string(REPLACE ";" ", " _kvl_py_missing "${_kvl_py_missing}")
  message(FATAL_ERROR
    "kovrel needs CPython 3.13; missing: ${_kvl_py_missing}. "
    "Run scripts/setup.sh (or `make setup`), or pass -DPython3_EXECUTABLE=/path/to/python3.13.")
endif()
message(STATUS "CPython ${Python3_VERSION}: ${Python3_EXECUTABLE}")
