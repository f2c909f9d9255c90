package quor.nolk.audio;

/**
 * What one search of an {@link Index} did: the references whose fine-peak triplets meet the
 * query's most often at one offset (the candidates) and every reference added without bins were
 * voted, each record exactly the one voting every reference gives it; or, {@code exhaustive},
 * every reference was voted, and why ({@code reason}).
 *
 * @param exhaustive every reference was voted in full
 * @param reason one of the {@code BY_} constants
 * @param voted references voted in full
 * @param candidates of them, chosen by the candidate index
 * @param postings candidate-index postings read
 */
public record SearchInfo(boolean exhaustive, int reason, long voted, long candidates, long postings) {
    /** The candidates and the references without bins were voted. */
    public static final int BY_CANDIDATES = 0;
    /** The caller asked for every reference (exhaustive). */
    public static final int BY_REQUEST = 1;
    /** Too few references with bins ({@link NolkAudio#searchFrom()}) for the candidate index to pay. */
    public static final int BY_SIZE = 2;
    /** The query has no bins (a stored plain signature). */
    public static final int BY_QUERY = 3;

    static SearchInfo of(long[] fields) {
        return new SearchInfo(fields[0] != 0, (int) fields[1], fields[2], fields[3], fields[4]);
    }
}
