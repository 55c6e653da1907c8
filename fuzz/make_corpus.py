#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py.  The seeds are small and
committed; this script documents how each was made and remakes them all.

  database_fuzz  whole database files: the example, one record of each
                 layout, an unknown layout byte, deleted entries, app-info and
                 sort-info blocks, the limits of 400 departures and notes
  text_fuzz      schedule texts: the example's export (also with CR LF and
                 with a byte order mark) and texts that use the whole notation
                 of keyword, departure, time and date lines and what the
                 checker is told about
  import_fuzz    a database and a text: 2-byte big-endian database length
                 (0: no database file), the database, then the text
  check_fuzz     schedule texts, the text_fuzz seeds and texts with the
                 faults velotab-check warns of, and a database in the place
                 of a text
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")

NO_TIME = 25
SUN, MON, TUE, WED, THU, FRI, SAT = 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01
WEEKDAYS = MON | TUE | WED | THU | FRI
WEEKEND = SAT | SUN


def text_field(text, room):
    data = text.encode("latin-1")[:room]
    return data + b"\0" * (room - len(data))


class Schedule:
    def __init__(self, name, origin="", destination="", days=0, window=(0, 1, 0, 1, NO_TIME, 0, NO_TIME, 0),
                 departures=(), notes=(), byte75=0):
        self.name, self.origin, self.destination = name, origin, destination
        self.days = days
        self.window = bytes(window) + bytes([byte75])
        # (depart hour, minute, arrive hour, minute, note number, days, byte 7)
        self.departures = list(departures)
        self.notes = list(notes)


def record(s, layout=4):
    """The schedule as a stored record of the given layout."""
    d, n = len(s.departures), len(s.notes)
    if layout == 4:
        out = struct.pack(">HBB", 80 + 8 * d + 21 * n, 4, s.days)
        out += text_field(s.name, 21) + text_field(s.origin, 21) + text_field(s.destination, 21)
        out += s.window + struct.pack(">HH", d, n)
        for dh, dm, ah, am, note, days, b7 in s.departures:
            out += struct.pack(">BBBBHBB", dh, dm, ah, am, note, days, b7)
        for note in s.notes:
            out += text_field(note, 21)
        return out
    departures = b"".join(struct.pack("BBBBBB", dh, dm, ah, am, note, b7)
                          for dh, dm, ah, am, note, _days, b7 in s.departures)
    notes = b"".join(text_field(note, 21) for note in s.notes)
    if layout == 1:
        out = bytes([0, 0, 1, s.days]) + text_field(s.name, 20) + bytes([d, n])
        out += departures
        if n:
            out += b"\0" * (626 - len(out)) + notes
        return out
    out = bytes([0, 0, layout, s.days]) + text_field(s.name, 21) + text_field(s.origin, 21)
    out += text_field(s.destination, 21) + s.window + bytes([d, n]) + departures
    if layout == 2 and n:
        out += b"\0" * (678 - len(out))
    return out + notes


def database(records, app_info=b"", sort_info=b"", gap=b""):
    """records: (bytes, attribute byte).  Info blocks and an optional gap
    follow the index, then the records in index order."""
    count = len(records)
    offset = 78 + 8 * count + len(gap)
    app_at = offset if app_info else 0
    offset += len(app_info)
    sort_at = offset if sort_info else 0
    offset += len(sort_info)
    header = text_field("TripsDB", 32) + struct.pack(">HHIIIIII", 0x0008, 0, 3900000000, 3900000000, 0, 2596,
                                                     app_at, sort_at)
    header += b"data" + b"Rdor" + struct.pack(">IIH", 0, 0, count)
    index = b""
    for data, attributes in records:
        index += struct.pack(">IB3s", offset, attributes, b"\0\0\0")
        offset += len(data)
    return header + index + gap + app_info + sort_info + b"".join(data for data, _ in records)


COMMUTE = Schedule("Morning", "Home", "Work", WEEKDAYS, (0, 1, 0, 1, 6, 0, 9, 30),
                   [(6, 15, 6, 45, 1, WEEKDAYS, 0), (NO_TIME, 0, 7, 30, 0, SAT, 0),
                    (7, 5, NO_TIME, 0, 2, MON | WED, 3)],
                   ["Express", "Via Elm, Oak St"])
FERRY = Schedule("Summer Ferry", "Harbour", "Island", WEEKDAYS | WEEKEND, (6, 1, 9, 15, NO_TIME, 0, NO_TIME, 0),
                 [(8, 30, 9, 10, 0, 0x7F, 0), (12, 0, 12, 40, 1, 0x7F, 0)], ["Bikes allowed"], byte75=7)
FULL_TEXTS = Schedule("ABCDEFGHIJKLMNOPQRSTU", "Twenty one characters", "x" * 21, 0xFF,
                      (12, 31, 0, 7, 23, 59, NO_TIME, 99),
                      [(23, 59, 0, 0, 1, 0, 255), (NO_TIME, 0, NO_TIME, 0, 5, 0x80, 0)], ["n" * 21])


def many_departures(count, noted):
    departures = [((i // 60) % 24, i % 60, NO_TIME, 0, (i + 1) if i < noted else 0, WEEKDAYS, 0)
                  for i in range(count)]
    return Schedule("Busy", "A", "B", WEEKDAYS, departures=departures,
                    notes=["note %d" % i for i in range(noted)])


def database_seeds():
    example = open(os.path.join(ROOT, "examples", "TripsDB.pdb"), "rb").read()
    over_notes = bytearray(record(Schedule("Over", departures=[(1, 2, 3, 4, 1, 0, 0)])))
    struct.pack_into(">HH", over_notes, 76, 1, 401)
    struct.pack_into(">H", over_notes, 0, 80 + 8 + 21 * 401)
    over_notes += b"o" * (21 * 401)
    unknown = bytearray(record(COMMUTE, 3))
    unknown[2] = 9
    return {
        "example.pdb": example,
        "empty.pdb": database([]),
        "header_only_count_2.pdb": database([])[:76] + b"\0\2",
        "layout1.pdb": database([(record(COMMUTE, 1), 0)]),
        "layout2.pdb": database([(record(COMMUTE, 2), 0)]),
        "layout3.pdb": database([(record(COMMUTE, 3), 0)]),
        "layout4.pdb": database([(record(COMMUTE, 4), 0)]),
        "layout_unknown.pdb": database([(bytes(unknown), 0)]),
        "full_texts.pdb": database([(record(FULL_TEXTS, 4), 0), (record(FULL_TEXTS, 2), 0)]),
        "all_layouts_deleted_info.pdb": database(
            [(record(COMMUTE, 1), 0), (record(FERRY, 2), 0x80), (record(FERRY, 3), 0x40),
             (record(COMMUTE, 4), 0x8F)],
            app_info=b"APPINFO:categories\0\0", sort_info=b"SORT", gap=b"\0\0"),
        "notes_over_400.pdb": database([(bytes(over_notes), 0)]),
        "departures_400.pdb": database([(record(many_departures(400, 400), 4), 0)]),
    }


NOTATION_TEXT = (
    "* Every form of line the reader knows, in one file\n"
    "Name: Morning\nFrom: Home\nTo: Work\nDefault Days: Mon; Tue; Wed; Thu; Fri\n"
    "Dates: All\nTimes: 06:00 - 09:00\n* Departs, Arrives, DOW, Note\n"
    "06:15, 06:45, Mon; Tue; Wed; Thu; Fri, Express\n , 07:30, Sat\nEnd\n\n"
    "name: lower case\nFROM: UPPER\n   To:   indented\ndefault days: Thursday weekdays sun\n"
    "\tName: after a tab is ignored\n"
    "Dates: 1/15 - 3/20\nTimes: 6:30 pm - 11:45PM\n"
    "6:30, 6.30, mon tue wed, Express, platform 2\n630,1845,FRI\n7,24:00,SAT\n"
    "12:15 am,12:00 pm,SUN\n11:00 am,7:75,MON\n930p,6pm,TUE\n6 pm,12am,WED\n0:30 pm,+5,THU\n"
    "40000:00,abc,FRI\n630 , 700, MON\n7:00-8:00,\t \t,SAT\n6:15,6:45\n,07:30,SAT\n,,,note only\n"
    "  end\n"
    "Name: Date forms\nDates: 1.15 - 12.25\nTimes: 6:00\n08:00,09:00,Mon\nEndpoint\n"
    "Name: More dates\nDates: 1-15 - 3-20\nTimes: 630 - 900\nEND\n"
    "Name: Dates 3\nDates: 0115 - 0320\nTimes: 630-900\nend\n"
    "Name: Dates 4\nDates: 0115-0320\nTimes: All\nEnd\n"
    "Name: Dates 5\nDates: 3 - 5\nTimes: all day\nEnd\n"
    "Name: Dates 6\nDates: 13/5 - 5/0\nEnd\n"
    "Name: Dates 7\nDates: all year\nEnd\n"
    "Name: Dates 8\nDates: Fall term\nEnd\n"
    "Name: Dates 9\nDates: 115 - 1/15 \nEnd\n"
    "Name: Windows line ends\r\nFrom: A\r\nTo: B\r\n06:00,07:00,Mon\r\nEnd\r\n"
    "Name: A name of twenty-five chars\nEnd\n"
    "End\n"
    "Name: Long lines\n"
    "06:00,07:00,Mon," + "x" * 300 + "\n"
    "07:00,08:00,Tue,short\n" + "," * 260 + "\n"
    "\xe9 high byte first\n\x00zero byte\nEnd\n"
    "Name: Unfinished\n06:00,07:00,Mon\n"
)

SORT_TEXT = (
    "Name: Sorting\n07:00,,Mon,c\n06:00,,Tue,a\n,,Wed,none\n06:30,,Thu,b\n06:00,,Fri,a2\nEnd\n"
)


def text_seeds():
    trips = open(os.path.join(ROOT, "examples", "trips.txt"), "rb").read()
    many = "Name: Many\n" + "".join("%d:%02d,,Mon,n%d\n" % (i // 60 % 24, i % 60, i) for i in range(402)) + "End\n"
    # What the checker is told about: ignored lines, cut values, a long line,
    # an End line with more, cleared numbers, the 401st departure, an
    # unfinished block.
    findings = ("Name: " + "n" * 300 + "\n\tName: tab\nNmae: typo\nFrom: twenty-one characters\n"
                "Times: 25:00 - 26:61\nDates: 13/40 - 2/31\n"
                + "".join("06:00, 07:00, Mon, %d\n" % i for i in range(402))
                + "6:00,,,a note of more than twenty\nEndpoint\n" + " " * 254 + "End\nName: unfinished\n")
    return {
        "trips.txt": trips,
        # The export's text with carriage returns, which the reader reads in
        # place too; and byte order marks, at the start and inside.
        "trips_crlf.txt": trips.replace(b"\n", b"\r\n"),
        "bom.txt": b"\xef\xbb\xbf" + trips[:600] + b"End\n\xef\xbb\xbfName: mark inside\nEnd\n",
        "findings.txt": findings.encode(),
        "notation.txt": NOTATION_TEXT.encode("latin-1"),
        "sorting.txt": SORT_TEXT.encode(),
        "many_departures.txt": many.encode(),
    }


def import_seed(database_bytes, text):
    return struct.pack(">H", len(database_bytes)) + database_bytes + text


def import_seeds(databases, texts):
    replace = (b"Name: MORNING\nFrom: home\nTo: WORK\nTimes: 7 - 8\n07:10,07:50,Mon,New\nEnd\n"
               b"Name: Morning\nFrom: Home\nTo: Work\nEnd\n  End\n")
    return {
        "example_merge": import_seed(databases["example.pdb"], texts["trips.txt"]),
        "new_database": import_seed(b"", texts["notation.txt"]),
        "info_blocks_replace": import_seed(databases["all_layouts_deleted_info.pdb"], replace),
        "old_layouts": import_seed(databases["layout1.pdb"], texts["sorting.txt"]),
        "layout2_notes": import_seed(databases["layout2.pdb"], replace),
        "damaged_record": import_seed(databases["layout3.pdb"][:-5], replace),
        "busy_merge": import_seed(databases["departures_400.pdb"], texts["many_departures.txt"]),
        "no_schedules": import_seed(databases["layout4.pdb"], b"Name: no end line\n\tEnd\n* End\n"),
    }


def check_seeds(databases, texts):
    seeds = dict(texts)
    # A database given as the text, which the checker and the import refuse.
    seeds["database.pdb"] = databases["example.pdb"]
    seeds["faults.txt"] = (b"\xef\xbb\xbfNmae: Morning\n\tFrom: Home\nTo: " + b"w" * 25 + b"\n"
                           b"24:00, 7:75, Mon, a note longer than twenty\nDates: 13/5 - 3/0\n"
                           b"Endpoint\n* " + b"x" * 300 + b"\nname: morning\nEnd\n"
                           b"Name: last\n6:15, 6:45, Mon\n")
    seeds["repeats.txt"] = b"End\n* c\n\nEnd\nName: A\nEnd\nname: a\r\nEND\n"
    # The slips the checker's own look at the lines finds.
    seeds["slips.txt"] = (b"Name:\tMorning \nFrom: Home\t\nDefault Days: Mon-Fri\nDates: Jan 15 - Mar 20\n"
                          b"Times: 6:00 - 9:00 (peak)\n4pm, 5 pm, weekdays\n7p, 6 p.m.\n"
                          b"6:15\t6:45\tMon\tExpress\n630 , 1845 , Mon, Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9e express\n"
                          b"\xc2\xa0Name: X\nTime: 6:00\nName: Evening\rjunk\nDates: 9/1 - 5/ (fall)\n"
                          b"Dates: 0115 - 3/x20\nTimes: - 9:00\nEnd\nName: a" + "\u00e9".encode() * 10 + b"\nEnd\n")
    seeds["utf16.txt"] = b"\xff\xfe" + "Name: A\r\nEnd\r\n".encode("utf-16-le")
    seeds["carriage_returns.txt"] = b"Name: A\r6:15, 6:45, Mon\rEnd\r"
    return seeds


def write_corpus(target, seeds):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


def main():
    databases = database_seeds()
    texts = text_seeds()
    write_corpus("database_fuzz", databases)
    write_corpus("text_fuzz", texts)
    write_corpus("import_fuzz", import_seeds(databases, texts))
    write_corpus("check_fuzz", check_seeds(databases, texts))


if __name__ == "__main__":
    main()
