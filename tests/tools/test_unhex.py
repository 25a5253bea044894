"""The fuzz seeds' converter: annotated hex in, the bytes it stands for out."""

import pytest

from unhex import unhex

CASES = {
    "pairs, alone and run together": (b"00 ff\n0a0B\n", b"\x00\xff\x0a\x0b"),
    "a byte repeated": (b"ff*3 01*1 02*0\n", b"\xff\xff\xff\x01"),
    "comments, whole lines and after bytes": (b"# head\n01 # one \xe2\x80\x94 two\n02\n",
                                              b"\x01\x02"),
    "tabs and a last line without its newline": (b"\t01\t02", b"\x01\x02"),
    "nothing": (b"# only a comment\n\n", b""),
}

MISTAKES = {
    "an odd digit": (b"01\n012\n", "seed:2: not a hex byte: 012"),
    "no hex": (b"zz\n", "seed:1: not a hex byte: zz"),
    "a repeat without a count": (b"ff*\n", "seed:1: not a hex byte: ff*"),
    "a repeat of two bytes": (b"# x\n\nffee*2\n", "seed:3: not a hex byte: ffee*2"),
}


@pytest.mark.parametrize("case", CASES)
def test_bytes_of_annotated_hex(case):
    text, want = CASES[case]
    assert unhex(text, "seed") == want


@pytest.mark.parametrize("case", MISTAKES)
def test_a_mistake_names_its_line_and_token(case):
    text, message = MISTAKES[case]
    with pytest.raises(ValueError) as raised:
        unhex(text, "seed")
    assert str(raised.value) == message
