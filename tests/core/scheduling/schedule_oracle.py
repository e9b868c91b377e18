#!/usr/bin/env python3
"""Independent oracle for the next calendar match of a job's calendar entries.

Reads lines "zone|after|entries" where after is seconds since 1970 (a
decimal) and entries is a ';'-separated list of "minute,hour,day,weekday,month"
with '-' for an absent field. Writes one line per input: the first match
strictly after `after` as whole seconds since 1970, or "none".

Semantics: entries are matched against the zone's local wall clock, minute by
minute; an absent field matches every value; with both day and weekday given a
day matching either matches; weekday 0 and 7 are Sunday; entries with a field
out of range take no part. A repeated wall-clock time fires at its first
occurrence and a skipped one at the wall-clock time read with the offset in
force before the change (PEP 495 fold=0). The search covers yesterday and the
next 3,300 days. Time zone data come from Python's zoneinfo.
"""
import datetime as dt
import math
import sys
from zoneinfo import ZoneInfo

RANGES = ((0, 59), (0, 23), (1, 31), (0, 7), (1, 12))


def parse_entries(text):
    entries = []
    for part in text.split(";"):
        if not part:
            continue
        fields = [None if f == "-" else int(f) for f in part.split(",")]
        entries.append(tuple(fields))
    return entries


def usable(entry):
    return all(v is None or lo <= v <= hi for v, (lo, hi) in zip(entry, RANGES))


def applies(entry, day):
    _, _, dom, weekday, month = entry
    if month is not None and month != day.month:
        return False
    sunday_first = day.isoweekday() % 7
    if weekday is not None:
        return (dom is not None and dom == day.day) or weekday % 7 == sunday_first
    return dom is None or dom == day.day


def minutes_of(entry):
    minute, hour = entry[0], entry[1]
    hours = range(24) if hour is None else (hour,)
    minutes = range(60) if minute is None else (minute,)
    return {h * 60 + m for h in hours for m in minutes}


def next_match(zone, after, entries):
    entries = [e for e in entries if usable(e)]
    if not entries:
        return None
    tz = ZoneInfo(zone)
    today = dt.datetime.fromtimestamp(math.floor(after), tz).date()
    prepared = [(e, minutes_of(e)) for e in entries]
    for offset in range(-1, 3300):
        day = today + dt.timedelta(days=offset)
        wanted = set()
        for entry, minutes in prepared:
            if applies(entry, day):
                wanted |= minutes
        best = None
        for m in wanted:
            local = dt.datetime(day.year, day.month, day.day, m // 60, m % 60, tzinfo=tz, fold=0)
            t = int(local.timestamp())
            if t > after and (best is None or t < best):
                best = t
        if best is not None:
            return best
    return None


def main():
    out = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        zone, after, entries = line.split("|")
        result = next_match(zone, float(after), parse_entries(entries))
        out.append("none" if result is None else str(result))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
