"""A plain-Python reading of the strategy's simulated session, its estimate and its
search: what a host author would write. The tests run the module against it, and
the benchmark uses it as the comparison."""


def finite(x):
    return x == x and not (x != 0 and x + x == x)


def step_is_lost(end, step):
    # An end that does not add to the step (a float goal, a Decimal stake) is one the
    # session never adds its stake to: nothing is lost in its rounding.
    try:
        return end + step == end
    except TypeError:
        return False


def simulator(base_unit, initial_balance, goal, max_loss, spin_wheel, checks=True):
    first_twelve = list(range(1, 13))
    third_twelve = list(range(25, 37))
    balance = round(initial_balance, 2)
    last_balance = round(balance, 2)
    bet_amount = round(2 * base_unit, 2)
    if not bet_amount > 0:
        raise ValueError("starting stake not above 0")
    if checks and not balance < initial_balance - max_loss + bet_amount and not balance >= initial_balance + goal:
        # A session that starts must be able to end.
        if not finite(balance):
            raise ValueError("balance not finite")
        floor = initial_balance - max_loss
        if not floor == floor or (not finite(floor) and floor < balance):
            raise ValueError("no loss floor")
        smallest_step = bet_amount / 2
        for end in [balance, floor, initial_balance + goal]:
            if finite(end) and step_is_lost(end, smallest_step):
                raise ValueError("amounts too large for the stake to change")
    while True:
        if balance < initial_balance - max_loss + bet_amount:
            break
        if balance >= initial_balance + goal:
            break
        balance = round(balance - bet_amount, 2)
        result = spin_wheel()
        if result in first_twelve or result in third_twelve:
            balance = round(balance + (3 * bet_amount) / 2, 2)
            if balance >= round(last_balance, 2):
                last_balance = round(balance, 2)
                bet_amount = round(2 * base_unit, 2)
            else:
                lowered = bet_amount - round(2 * base_unit, 2)
                starting = round(2 * base_unit, 2)
                bet_amount = starting if lowered < starting else lowered
        else:
            bet_amount = bet_amount + round(4 * base_unit, 2)
    return "yes" if balance >= initial_balance + goal else "no"


def percentage(base_unit, initial_balance, goal, max_loss, spin_wheel):
    result = 0
    repetition = 10000
    for _ in range(repetition):
        result += simulator(base_unit, initial_balance, goal, max_loss, spin_wheel) == "yes"
    return round(result * 100 / repetition, 2)
