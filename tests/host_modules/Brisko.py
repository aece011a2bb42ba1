"""The stand-in host's Brisko under the host's own module name, for a fresh interpreter
that finds the host's modules on its path (as the host's folder is): the same module
object as tarvolen_tools.standin.Brisko, whichever name reaches it first."""

import sys

from tarvolen_tools.standin import Brisko as _stand_in

sys.modules[__name__] = _stand_in
